// The launcher's route choice and file handling, with shell-script stand-ins for
// the agent, Windows Terminal and PowerShell.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/console.h"
#include "internal/platform/fs.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

using Args = std::vector<std::string>;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makeDirs(cwd_).has_value());
    s_.cwd = cwd_;
    s_.permission_mode = "dontAsk";
    s_.prompt = "two\nlines with \"quotes\" and $HOME";
  }
  // A stand-in that writes its folder and arguments, NUL-separated, to <name>.log.
  void install(const std::string& name) {
    const std::string path = bin_ / name;
    ASSERT_TRUE(platform::writeFile(
                    path,
                    "#!/bin/sh\n{ printf '%s\\0' \"$PWD\"; for a in \"$@\"; do printf '%s\\0' "
                    "\"$a\"; done; } > \"" +
                        (logs_ / name) + ".log\"\n")
                    .has_value());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Args logged(const std::string& name) {
    const std::string text = testing::readText(logs_ / (name + ".log"));
    Args out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  testing::TempDir bin_, logs_, work_;
  std::string cwd_ = work_ / "cwd";
  testing::ScopedEnv path_{"PATH", bin_.path()};
  Scenario s_;
};

TEST_F(Launcher, WithoutAPositionStartsTheAgentDirectly) {
  install("claude");
  install("wt");
  install("powershell");
  auto session = LaunchClaudeInConsole(s_, cwd_ + "/.tapeloom-done", 0, 0);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_FALSE((*session)->NoWait());
  EXPECT_GT((*session)->PID(), 0u);
  ASSERT_TRUE((*session)->Wait().has_value());
  EXPECT_EQ(logged("claude"),
            (Args{cwd_, s_.prompt, "--permission-mode", "dontAsk", "--name", "tapeloom-agent"}));
  EXPECT_TRUE(logged("wt").empty());
  EXPECT_FALSE(platform::statPath(cwd_ + "/tapeloom-launch.ps1").has_value());
}

TEST_F(Launcher, WithAPositionGoesThroughTheTerminalAndItsScript) {
  install("claude");
  install("wt");
  install("powershell");
  auto session = LaunchClaudeInConsole(s_, cwd_ + "/.tapeloom-done", -1920, 0);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_TRUE((*session)->NoWait());
  ASSERT_TRUE((*session)->Wait().has_value());
  const std::string script = cwd_ + "/tapeloom-launch.ps1";
  EXPECT_EQ(logged("wt"), (Args{cwd_, "-w", "new", "--pos", "-1920,0", "--", bin_ / "powershell",
                                "-NoProfile", "-File", script}));
  const std::string text = testing::readText(script);
  EXPECT_EQ(text, "\xEF\xBB\xBF" + wrapperScript(s_, bin_ / "claude"));

  ASSERT_TRUE(platform::writeFile(cwd_ + "/.tapeloom-done", "done").has_value());
  (*session)->Cleanup();
  EXPECT_FALSE(platform::statPath(script).has_value());
  EXPECT_FALSE(platform::statPath(cwd_ + "/.tapeloom-done").has_value());
}

TEST_F(Launcher, FallsBackToTheDirectRouteAndReportsLaunchFailures) {
  install("claude");
  install("powershell");
  auto direct = LaunchClaudeInConsole(s_, "", 0, 5);  // no wt: the direct route
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_FALSE((*direct)->NoWait());
  (*direct)->Cleanup();

  testing::ScopedEnv empty("PATH", work_.path());
  const auto none = LaunchClaudeInConsole(s_, "", 1, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("locate claude.exe: ")) << none.error().message();

  s_.cwd = work_ / "missing-folder";
  const auto unwritable =
      launchViaWT(s_, "", bin_ / "claude", bin_ / "wt", bin_ / "powershell", 1, 0);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().message().starts_with("write PS1 wrapper: "));

  s_.cwd = cwd_;
  const auto no_wt =
      launchViaWT(s_, "", bin_ / "claude", bin_ / "no-wt", bin_ / "powershell", 1, 0);
  ASSERT_FALSE(no_wt.has_value());
  EXPECT_TRUE(no_wt.error().message().starts_with("start wt console: "));
  EXPECT_FALSE(platform::statPath(cwd_ + "/tapeloom-launch.ps1").has_value())
      << "the script goes with the failure";

  const auto no_claude = launchViaCreateNewConsole(s_, "", bin_ / "no-claude");
  ASSERT_FALSE(no_claude.has_value());
  EXPECT_TRUE(no_claude.error().message().starts_with("start claude console: "));
}

}  // namespace
}  // namespace tapeloom::agent
