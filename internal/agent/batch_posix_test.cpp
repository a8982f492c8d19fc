#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/agent/batch.h"
#include "internal/platform/fs.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

// A folder that holds, under *.md names, what a folder can hold besides
// scenarios: links to a file, to nothing, to a folder and to a device, a named
// pipe, an empty file and a folder.
struct OddFolder {
  testing::TempDir dir;
  OddFolder() {
    EXPECT_TRUE(platform::writeFile(dir / "real.md", "x").has_value());
    EXPECT_TRUE(platform::writeFile(dir / "empty.md", "").has_value());
    EXPECT_TRUE(platform::makeDirs(dir / "sub.md").has_value());
    std::filesystem::create_symlink("real.md", dir / "linked.md");
    std::filesystem::create_symlink("gone.md", dir / "dangling.md");
    std::filesystem::create_directory_symlink("sub.md", dir / "folder-link.md");
    std::filesystem::create_symlink("/dev/null", dir / "device.md");
    EXPECT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  }
  std::string operator/(std::string_view name) const {
    return platform::pathJoin({dir.path(), name});
  }
};

// Every entry that is not a folder counts, so that what cannot be a scenario
// is said in its place rather than passed over; a link to a file is the file
// (a Kubernetes ConfigMap's files are links).
TEST(ListScenarios, EveryEntryButFolders) {
  const OddFolder odd;
  const auto got = listScenarios({odd.dir.path()});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            (std::vector<std::string>{odd / "dangling.md", odd / "device.md", odd / "empty.md",
                                      odd / "linked.md", odd / "pipe.md", odd / "real.md"}));
}

// Opens the named pipe for writing after a while, so that a read that waits
// for a writer comes back (and the test fails) instead of hanging for good.
class PipeWriterLater {
 public:
  explicit PipeWriterLater(std::string pipe)
      : thread_([pipe = std::move(pipe), this](std::stop_token stop) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
          if (stop.stop_requested()) return;
          const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// What cannot be a scenario is refused without being opened, with the path;
// what can is loaded and its faults said as `agent` says them.
TEST(LoadScenario, RefusesWhatIsNotAFileWithoutOpeningIt) {
  const OddFolder odd;
  struct Case {
    std::string name, message;
  };
  const Case cases[] = {
      {"dangling.md", "read " + (odd / "dangling.md") + ": no such file or directory"},
      {"pipe.md", (odd / "pipe.md") + ": not a regular file"},
      {"device.md", (odd / "device.md") + ": not a regular file"},
      {"empty.md", (odd / "empty.md") + ": missing opening frontmatter delimiter (---)"},
  };
  for (const Case& c : cases) {
    const PipeWriterLater unblock(odd / "pipe.md");
    const auto started = std::chrono::steady_clock::now();
    const auto got = loadScenario(odd / c.name);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
        << c.name << ": waited for a writer";
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tapeloom::agent
