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
  // Quotes, %, ;, a character outside the keyboard's layout and one outside
  // UTF-16's first plane (two units), and a line break.
  const std::string text =
      "Zo\xC3\xAB said \"100%\"; it's \xE2\x80\x94 fine\nline two \xF0\x9F\x99\x82 done";
  const auto typed = TypeInto(window, text, {.chars_per_second = 80}, nullptr);
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  const auto ended = program->waitFor(milliseconds(15000));
  ASSERT_TRUE(ended.has_value()) << "Enter did not reach the program";
  EXPECT_EQ(testing::readText(received), text);
}

}  // namespace
}  // namespace tapeloom::screen
