// pre and post commands end as a group: the shell and whatever it started in
// the background, when their time is up or the run is interrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/agent/workspace.h"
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

}  // namespace
}  // namespace tapeloom::agent
