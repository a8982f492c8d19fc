#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace tapeloom::text {
namespace {

TEST(Utf16, RoundTripsAndReplacesWhatCannotBeConverted) {
  const std::string s = "a\u00e9\u2014\u6f22\U0001F600";
  const std::u16string w = toUtf16(s);
  EXPECT_EQ(w, u"a\u00e9\u2014\u6f22\U0001F600");
  EXPECT_EQ(fromUtf16(w), s);

  EXPECT_EQ(toUtf16("a\xff"), u"a\ufffd");
  // An unpaired surrogate, at the end or before an ordinary character.
  EXPECT_EQ(fromUtf16(std::u16string{u'x', char16_t(0xD800)}), "x\ufffd");
  EXPECT_EQ(fromUtf16(std::u16string{char16_t(0xDC00), u'y'}), "\ufffdy");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" \t\r\n\v\fbody\n\n", "body"},
      {"\u00a0\u3000\u2003 x y \u0085\u2028\u2029\u202f\u205f\u1680", "x y"},
      {"\n\n \r\n", ""},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not white space
      {"\xff \xff", "\xff \xff"},                            // an invalid byte is not white space
      {" a\xe2\x80", "a\xe2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// Title matching falls back to this where the system has no UTF-8 locale: each
// run of capitals lowers, and its neighbours and the odd letters inside stay.
TEST(LowerRune, LowersTheCapitalsOfLatinGreekAndCyrillic) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},   {U'Z', U'z'},   {U'@', U'@'},   {U'[', U'['},     {U'a', U'a'},
      {U'1', U'1'},   {0xC0, 0xE0},   {0xD6, 0xF6},   {0xD7, 0xD7},     {0xDE, 0xFE},
      {0xDF, 0xDF},   {0x100, 0x101}, {0x101, 0x101}, {0x12E, 0x12F},   {0x130, U'i'},
      {0x131, 0x131}, {0x138, 0x138}, {0x139, 0x13A}, {0x147, 0x148},   {0x149, 0x149},
      {0x14A, 0x14B}, {0x176, 0x177}, {0x178, 0xFF},  {0x17D, 0x17E},   {0x17F, 0x17F},
      {0x386, 0x3AC}, {0x38C, 0x3CC}, {0x38F, 0x3CE}, {0x391, 0x3B1},   {0x3A2, 0x3A2},
      {0x3A3, 0x3C3}, {0x3AB, 0x3CB}, {0x3C3, 0x3C3}, {0x400, 0x450},   {0x40F, 0x45F},
      {0x410, 0x430}, {0x42F, 0x44F}, {0x430, 0x430}, {0x6F22, 0x6F22}, {0x1F600, 0x1F600},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(lowerRune(in)), static_cast<std::uint32_t>(want))
        << std::hex << static_cast<std::uint32_t>(in);
  }
}

}  // namespace
}  // namespace tapeloom::text
