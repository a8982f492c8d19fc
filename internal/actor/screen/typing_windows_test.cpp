// SendInput against a real console window: a console program of the tests'
// own (Wine's console under the tests) reads what is typed from its console
// input, as the agent does.
#include <gtest/gtest.h>

#include "internal/actor/screen/typing.h"
#include "internal/platform/process.h"
#include "internal/platform/win32.h"
#include "tests/support/testing.h"
#include "tests/support/windows_desktop.h"

namespace tapeloom::screen {
namespace {

using std::chrono::milliseconds;

TEST(TypingOnWindows, TheConsoleProgramReadsTheTextWholeThenEnter) {
  testing::TempDir dir;
  const std::string received = dir / "received.txt";
  const std::string title = "tapeloom keys " + std::to_string(GetCurrentProcessId());
  auto program = platform::Process::start({.program = testing::exe("console_keys"),
                                           .args = {received},
                                           .new_console = true,
                                           .console_title = title});
  ASSERT_TRUE(program.has_value()) << program.error().message();
  Hwnd window = 0;
  ASSERT_TRUE(testing::eventually([&] { return (window = FindWindowByTitle(title)) != 0; }));
  // It has drawn "ready" and waits for keys.
  EXPECT_TRUE(AwaitSettledWindow(window, milliseconds(500), milliseconds(15000), nullptr));
  // Quotes, %, ;, capitals and a line break. Wine's console reads a key's
  // character only through the keyboard layout, so what is on no key of it
  // is tried on a window below; on the tests' X server Wine's layout has no
  // key for ( and ) either.
  const std::string text = "Say \"100%\"; it's fine & <done>?\nLine two: a|b~c";
  const auto typed = TypeInto(window, text, {.chars_per_second = 80}, nullptr);
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  const auto ended = program->waitFor(milliseconds(15000));
  ASSERT_TRUE(ended.has_value()) << "Enter did not reach the program";
  EXPECT_EQ(testing::readText(received), text);
}

// What is on no key of the layout goes as Unicode, whole: a character
// outside it and one outside UTF-16's first plane (two units) reach a
// window's thread as its characters.
TEST(TypingOnWindows, CharactersOffTheLayoutGoAsUnicode) {
  testing::TempDir dir;
  testing::WindowOwner owner(dir, {"tapeloom typing target|TapeloomKeys|v"});
  const Hwnd window = FindWindowByTitle("tapeloom typing target");
  ASSERT_NE(window, 0u);
  const auto typed =
      TypeInto(window, "\xC3\xAB\xE2\x80\x94\xF0\x9F\x99\x82", {.chars_per_second = 80}, nullptr);
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  const std::string want = "char 00eb\nchar 2014\nchar d83d\nchar de42\nchar 000d\n";
  EXPECT_TRUE(testing::eventually([&] { return owner.log().find(want) != std::string::npos; }))
      << owner.log();
}

}  // namespace
}  // namespace tapeloom::screen
