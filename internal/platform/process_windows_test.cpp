#include <gtest/gtest.h>

#include <cstdint>

#include "internal/platform/process.h"
#include "internal/platform/win32.h"
#include "tests/support/testing.h"

namespace tapeloom::platform {
namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(FindProgramWindows, UsesPathext) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "tool.CMD", "").has_value());
  ASSERT_TRUE(writeFile(dir / "tool.txt", "").has_value());
  testing::ScopedEnv path("PATH", dir.path());
  {
    testing::ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    const auto found = findProgram("tool");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(lower(*found), lower(dir / "tool.cmd"));
    EXPECT_FALSE(findProgram("tool.txt").has_value()) << ".txt is not an executable extension";
  }
  {
    testing::ScopedEnv pathext("PATHEXT", ".EXE");
    EXPECT_FALSE(findProgram("tool").has_value());
  }
}

// A batch file goes through cmd.exe; what it passes on (%*) must be exactly
// what was given, with no operator or variable of cmd.exe taking effect.
TEST(ProcessWindows, BatchFileArgumentsArriveUnchanged) {
  testing::TempDir dir;
  const std::string script = dir / "shim.cmd";
  ASSERT_TRUE(writeFile(script, "@\"" + testing::exe("argv_echo") + "\" %*\r\n").has_value());
  const std::vector<std::string> args = {"plain",  "two words",   "a&b",        "x|y", "<in>",
                                         "^caret", R"(say "hi")", R"(C:\dir\)", "",    "!x!"};
  const auto out = runCollect({.program = script, .args = args});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string want;
  for (const std::string& a : args) {
    for (unsigned char c : a) {
      want += "0123456789abcdef"[c >> 4];
      want += "0123456789abcdef"[c & 0xF];
    }
    want += '\n';
  }
  EXPECT_EQ(*out, want);

  for (const char* bad : {"two\nlines", "100%", "%PATH%"}) {
    EXPECT_FALSE(Process::start({.program = script, .args = {bad}}).has_value()) << bad;
  }
}

// Started by a tapeloom without a console (run detached, or by a GUI program),
// a console program whose streams are redirected must not get a console window
// of its own: it would show in the recording. With a console, the child shares
// it and so shows no new window either.
TEST(ProcessWindows, RedirectedChildrenShowNoConsoleWindowOfTheirOwn) {
  DWORD attached = 0;
  if (GetConsoleProcessList(&attached, 1) == 0) {
    // Wine starts a program whose output is redirected without a console, yet
    // unlike Windows gives its children none either; letting go of the console
    // that is not there makes it the detached program of Windows.
    FreeConsole();
  }
  testing::ScopedEnv report("STANDIN_CONSOLE_WINDOW", std::string("1"));
  const auto out = runCollect({.program = testing::exe("argv_echo"), .args = {"x"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto own = reinterpret_cast<std::uintptr_t>(GetConsoleWindow());
  EXPECT_EQ(*out, "console " + std::to_string(own) + "\n78\n");
}

}  // namespace
}  // namespace tapeloom::platform
