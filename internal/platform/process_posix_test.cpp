#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/platform/process.h"
#include "tests/support/testing.h"

namespace tapeloom::platform {
namespace {

using std::chrono::milliseconds;

// Ended means gone or a zombie waiting for its parent: either way no longer running.
bool running(std::uint32_t pid) {
  const std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The shell writes its file once its traps are set: signals sent before would
// find it without them.
std::string awaitFile(const std::string& path) {
  for (int i = 0; i < 500 && testing::readText(path).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return testing::readText(path);
}

// Each step's signal is tried in turn: the first the shell does not ignore ends
// it, and a shell that ignores them all is killed. None is left running.
TEST(ProcessStopPosix, EscalatesPastTheSignalsAChildIgnores) {
  struct Case {
    std::string ignored;  // the signals the shell ignores
    bool escalated;
    std::string outcome;
  };
  const Case cases[] = {
      {"", false, "killed by signal 2"},
      {"INT", true, "killed by signal 15"},
      {"INT TERM", true, "killed by signal 9"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string ready = dir / "ready";
    auto p = Process::start({.program = "/bin/sh",
                             .args = {"-c",
                                      (c.ignored.empty() ? "" : "trap '' " + c.ignored + "; ") +
                                          "echo ready > \"$1\"; read line",
                                      "sh", ready},
                             .in = Stdio::Pipe});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(awaitFile(ready), "ready\n") << c.ignored;
    const Stopped stopped = p->stop({{.ask = StopAsk::Interrupt, .wait = milliseconds(300)},
                                     {.ask = StopAsk::Terminate, .wait = milliseconds(300)}});
    EXPECT_EQ(stopped.escalated, c.escalated) << c.ignored;
    ASSERT_FALSE(stopped.outcome.has_value()) << c.ignored;
    EXPECT_EQ(stopped.outcome.error().message(), c.outcome) << c.ignored;
    EXPECT_FALSE(running(p->pid())) << c.ignored;
  }
}

// The leader heeds the request and ends; what it started ignores it and would
// live on in the group. A stop of the group ends that too.
TEST(ProcessStopPosix, AGroupStopLeavesNothingOfTheGroupRunning) {
  testing::TempDir dir;
  const std::string ready = dir / "ready";
  auto p = Process::start(
      {.program = "/bin/sh",
       .args = {"-c", R"(sh -c 'trap "" TERM; echo $$ > "$1"; exec sleep 60' helper "$1" & wait)",
                "sh", ready},
       .new_session = true});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const int helper = std::atoi(awaitFile(ready).c_str());
  ASSERT_GT(helper, 0);
  const Stopped stopped =
      p->stop({{.ask = StopAsk::Terminate, .wait = milliseconds(20000)}}, StopScope::Group);
  EXPECT_FALSE(stopped.escalated) << "the leader heeded the first step";
  ASSERT_FALSE(stopped.outcome.has_value());
  EXPECT_EQ(stopped.outcome.error().message(), "killed by signal 15");
  for (int i = 0; i < 100 && running(helper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(running(helper)) << "the helper that ignored SIGTERM is gone too";
}

// A child asked to run lower starts five steps nicer than tapeloom (as far as
// the scale goes); the others as nice as tapeloom is.
TEST(ProcessPosix, ALowerPriorityChildIsNicer) {
  const auto niceness = [](bool lower) {
    auto said = runCollect({.program = findProgram("nice").value_or("/usr/bin/nice"),
                            .out = Stdio::Collect,
                            .lower_priority = lower});
    return said ? std::stoi(*said) : -100;
  };
  const int normal = niceness(false);
  ASSERT_GT(normal, -100);
  EXPECT_EQ(niceness(true), std::min(normal + 5, 19));

  // Where sessions are scheduling groups of their own, a child's nice value
  // weighs only within its group: a child in a session of its own lowers the
  // group's.
  if (testing::readText("/proc/self/autogroup").empty()) GTEST_SKIP() << "no autogroups";
  const auto group = runCollect({.program = findProgram("cat").value_or("/bin/cat"),
                                 .args = {"/proc/self/autogroup"},
                                 .out = Stdio::Collect,
                                 .new_session = true,
                                 .lower_priority = true});
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(group->ends_with(" nice 5\n")) << *group;
}

// While a ChildLog lives, what children pass on a line at a time goes to its
// file, each line whole (a lone carriage return ends one, an empty one stays);
// once it has gone, to tapeloom's standard error again.
TEST(ChildLog, TakesWhatChildrenSayWhileItLives) {
  testing::TempDir dir;
  const std::string log = dir / "run.log";
  const auto say = [](const std::string& text) {
    auto p = Process::start({.program = "/bin/sh",
                             .args = {"-c", "printf '" + text + "' >&2"},
                             .err = Stdio::ParentStderrLines});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE(p->wait().has_value());
  };
  {
    const ChildLog logging(log);
    say("frame= 1\\rframe= 2\\r\\n_XSERVTrans: server already running\\n\\n");
  }
  const std::string want = "frame= 1\nframe= 2\n_XSERVTrans: server already running\n\n";
  EXPECT_EQ(testing::readText(log), want);
  say("to standard error\\n");
  EXPECT_EQ(testing::readText(log), want);
}

}  // namespace
}  // namespace tapeloom::platform
