// pre and post commands end as a group: the shell and whatever it started in
// the background, when their time is up or the run is interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "internal/agent/workspace.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

using std::chrono::milliseconds;

// Whether the process still runs (a zombie that nobody reaps has ended).
bool running(const std::string& pid) {
  const std::string stat = testing::readText("/proc/" + pid + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A killed process takes a moment to be gone.
bool endsSoon(const std::string& pid) {
  for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(milliseconds(20));
  return !running(pid);
}

TEST(RunShell, EndsTheCommandAndWhatItStartedAsOne) {
  struct Case {
    std::string name;
    milliseconds bound;
    bool cancel;
    std::string want;
  };
  const Case cases[] = {
      {"bound", milliseconds(300), false, "still running after 300 ms; ended"},
      {"interrupted", kNoBound, true, "ended: the run was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string pid_file = dir / "background.pid";
    // The background job ignores SIGTERM: only the group's kill ends it.
    const std::string command = "(trap '' TERM; sleep 30) & echo $! > '" + pid_file + "'; wait";
    std::atomic<int> looks = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto st = runShell(command, c.bound, [&] { return c.cancel && ++looks > 3; });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const std::string pid(text::trimSpace(testing::readText(pid_file)));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(endsSoon(pid)) << "the background job outlived its command";
  }
}

// A pre command whose shell dies with a tapeloom killed by SIGKILL takes
// what it started in the background along.
TEST(RunShell, LeavesNothingBehindATapeloomKilledOutright) {
  testing::TempDir dir;
  const std::string pids = dir / "pids";
  const std::string command = "sleep 37 & echo $! > '" + pids + ".part'; echo $$ >> '" + pids +
                              ".part'; mv '" + pids + ".part' '" + pids + "'; sleep 37; echo after";
  const pid_t tapeloom = ::fork();
  ASSERT_GE(tapeloom, 0);
  if (tapeloom == 0) {
    (void)runShell(command);
    ::_exit(0);
  }
  std::string written;
  for (int i = 0; i < 500 && written.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    written = testing::readText(pids);
  }
  ::kill(tapeloom, SIGKILL);
  int status = 0;
  ::waitpid(tapeloom, &status, 0);
  std::vector<std::string> started;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) started.push_back(line);
  ASSERT_EQ(started.size(), 2u) << written;
  EXPECT_TRUE(endsSoon(started[0])) << "the background sleep outlived tapeloom";
  EXPECT_TRUE(endsSoon(started[1])) << "the shell outlived tapeloom";
}

// A variable's value reaches the command as data under the real shells: what
// it holds is never run, wherever the reference stands.
class CommandShells : public ::testing::TestWithParam<platform::CommandShell> {};

TEST_P(CommandShells, ReadAVariablesValueAsData) {
  const bool sh = GetParam() == platform::CommandShell::Sh;
  const std::string program = sh ? platform::findProgram("sh").value_or("") : testing::findPwsh();
  if (program.empty()) GTEST_SKIP() << "no pwsh (scripts/deps installs it where dotnet is)";
  testing::TempDir dir;
  const std::string value =
      "main; touch m1 $(touch m2) `touch m3` 'q' \"d\" & %P% \xC3\xA9 ${HOME}";
  ASSERT_TRUE(platform::setEnv("TAPELOOM_TEST_BRANCH", value));
  // One command per line, run at once: PowerShell takes seconds to start.
  const std::string commands[] = {
      "echo \"branch is $TAPELOOM_TEST_BRANCH\"",
      "echo \"[${TAPELOOM_TEST_BRANCH}]\"",
      "echo $TAPELOOM_TEST_BRANCH",
      "echo $TAPELOOM_TEST_UNSET_NAME.",
  };
  const std::string want = "branch is " + value + "\n[" + value + "]\n" + value + "\n.";
  std::string script;
  for (const std::string& c : commands) script += c + "\n";
  const std::string command = platform::shellReferences(script, GetParam());
  std::vector<std::string> args = {"-c", command};
  if (!sh) args = {"-NoProfile", "-NonInteractive", "-Command", command};
  const auto out = platform::runCollect(
      {.program = program, .args = args, .dir = dir.path(), .out = platform::Stdio::Collect});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string got(text::trimSpace(*out));
  std::erase(got, '\r');
  EXPECT_EQ(got, want) << command;
  for (const char* marker : {"m1", "m2", "m3"}) {
    EXPECT_FALSE(platform::statPath(dir / marker).has_value()) << marker << " was made";
  }
  platform::unsetEnv("TAPELOOM_TEST_BRANCH");
}

INSTANTIATE_TEST_SUITE_P(Pre, CommandShells,
                         ::testing::Values(platform::CommandShell::Sh,
                                           platform::CommandShell::PowerShell),
                         [](const auto& info) {
                           return info.param == platform::CommandShell::Sh ? "Sh" : "PowerShell";
                         });

// The default working folder emptied for a run: what earlier runs left goes,
// folders and all, the run's claim stays, and a link the agent made takes
// nothing of what it points to with it.
TEST(EmptyFolder, RemovesAllButTheClaimAndFollowsNoLink) {
  testing::TempDir dir, outside;
  ASSERT_TRUE(platform::writeFile(outside / "keep.txt", "the user's").has_value());
  ASSERT_TRUE(platform::writeFile(dir / kLockName, "4242").has_value());
  ASSERT_TRUE(platform::writeFile(dir / "hello.sh", "echo hi").has_value());
  ASSERT_TRUE(platform::makeDirs(dir / "src/deep").has_value());
  ASSERT_TRUE(platform::writeFile(dir / "src/deep/x.py", "").has_value());
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "home").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), (dir / "file-link").c_str()), 0);
  const auto removed = emptyFolder(dir.path(), kLockName);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, 4u);
  const auto left = platform::listDir(dir.path());
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().name, kLockName);
  EXPECT_EQ(testing::readText(outside / "keep.txt"), "the user's");
  EXPECT_EQ(*emptyFolder(dir.path(), kLockName), 0u) << "nothing left to remove";
  const auto missing = emptyFolder(dir / "none", kLockName);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("list " + (dir / "none")))
      << missing.error().message();
}

}  // namespace
}  // namespace tapeloom::agent
