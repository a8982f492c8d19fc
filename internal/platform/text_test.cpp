#include "internal/platform/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tapeloom::text
