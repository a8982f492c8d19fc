#include "internal/actor/screen/typing.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tapeloom::screen {
namespace {

using std::chrono::milliseconds;

Keystroke chr(char32_t c) {
  return {.kind = Keystroke::Character, .character = c};
}
const Keystroke kBreak{.kind = Keystroke::LineBreak};
const Keystroke kEnter{.kind = Keystroke::Enter};

TEST(Typing, KeystrokesAreTheCharactersLineBreaksAndEnter) {
  const struct {
    std::string text;
    std::vector<Keystroke> keys;
  } cases[] = {
      {"", {kEnter}},
      {"a;%", {chr('a'), chr(';'), chr('%'), kEnter}},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x99\x82", {chr(0xE9), chr(0x2014), chr(0x1F642), kEnter}},
      {"a\nb\r\nc\rd", {chr('a'), kBreak, chr('b'), kBreak, chr('c'), kBreak, chr('d'), kEnter}},
      {"x\xFF", {chr('x'), chr(0xFFFD), kEnter}},
  };
  for (const auto& c : cases) EXPECT_EQ(keystrokesOf(c.text), c.keys) << c.text;
}

TEST(Typing, PausesStayWithinThePaceAndRepeatForTheSameSeed) {
  const TypingPace pace{.chars_per_second = 20, .variation = 0.4, .breath = 4};
  const auto keys = keystrokesOf(std::string(400, 'a'));
  const auto pauses = typingPauses(keys, 7, pace);
  ASSERT_EQ(pauses.size(), keys.size());
  // 50 ms on average, 30 to 70 for each character; Enter after a breath.
  for (std::size_t i = 0; i + 1 < pauses.size(); ++i) {
    EXPECT_GE(pauses[i], milliseconds(30)) << i;
    EXPECT_LE(pauses[i], milliseconds(70)) << i;
  }
  EXPECT_GE(pauses.back(), milliseconds(120));
  const auto total = std::accumulate(pauses.begin(), pauses.end() - 1, milliseconds(0));
  EXPECT_NEAR(static_cast<double>(total.count()) / 400, 50, 3);
  // Not one pause repeated: the rhythm varies.
  EXPECT_NE(std::count(pauses.begin(), pauses.end(), pauses[0]), static_cast<long>(pauses.size()));
  EXPECT_EQ(typingPauses(keys, 7, pace), pauses);
  EXPECT_NE(typingPauses(keys, 8, pace), pauses);
}

TEST(Typing, BreathesAfterASentenceAndBeforeANewLine) {
  const TypingPace pace{.chars_per_second = 10, .variation = 0, .breath = 3};
  const auto pauses = typingPauses(keystrokesOf("Go. On\nx"), 1, pace);
  const std::vector<milliseconds> want = {
      milliseconds(100), milliseconds(100), milliseconds(100),   // G o .
      milliseconds(300), milliseconds(100), milliseconds(100),   // space after the sentence, O n
      milliseconds(300), milliseconds(100), milliseconds(300)};  // line break, x, Enter
  EXPECT_EQ(pauses, want);
}

TEST(Typing, SeedsFromTheTextAlone) {
  EXPECT_EQ(typingSeed("abc"), 0xe71fa2190541574bULL);  // FNV-1a's published value
  EXPECT_NE(typingSeed("abc"), typingSeed("abd"));
}

TEST(Typing, ChoosesAKeyOrTheSpareKeycodeToRemap) {
  // Keycodes 8..12, two keysyms each: a/A, 1/!, nothing, e/E, nothing.
  const KeyboardMap map{
      .min_keycode = 8, .per_keycode = 2, .keysyms = {'a', 'A', '1', '!', 0, 0, 'e', 'E', 0, 0}};
  const struct {
    std::uint32_t keysym;
    KeyChoice choice;
  } cases[] = {
      {'a', {.keycode = 8}},
      {'A', {.keycode = 8, .shift = true}},
      {'!', {.keycode = 9, .shift = true}},
      {'E', {.keycode = 11, .shift = true}},
      // Not on the map: the highest keycode without a keysym, given it.
      {keysymOf(0xE9), {.keycode = 12, .remap = true}},
      {keysymOf(0x1F642), {.keycode = 12, .remap = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseKey(map, c.keysym), c.choice) << std::hex << c.keysym;
  }
  const KeyboardMap full{.min_keycode = 8, .per_keycode = 1, .keysyms = {'a', 'b'}};
  EXPECT_EQ(chooseKey(full, 'z'), std::nullopt);
  // A keysym in a third column (another group) is not pressed through it.
  const KeyboardMap grouped{
      .min_keycode = 8, .per_keycode = 3, .keysyms = {'q', 'Q', 0x6c1, 0, 0, 0}};
  EXPECT_EQ(chooseKey(grouped, 0x6c1), (KeyChoice{.keycode = 9, .remap = true}));
}

TEST(Typing, KeysymsOfLatin1AreTheCodePointsAndOthersUnicodeKeysyms) {
  const struct {
    char32_t c;
    std::uint32_t keysym;
  } cases[] = {{' ', 0x20}, {'~', 0x7e}, {0xE9, 0xE9}, {0x2014, 0x1002014}, {0x1F642, 0x101F642}};
  for (const auto& c : cases) EXPECT_EQ(keysymOf(c.c), c.keysym) << static_cast<std::uint32_t>(c.c);
}

}  // namespace
}  // namespace tapeloom::screen
