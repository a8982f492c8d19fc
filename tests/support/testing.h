#pragma once

// Helpers for the unit tests: temporary folders, environment changes that undo
// themselves, and where the stand-in programs were built.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace tapeloom::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = platform::pathJoin({platform::tempDir(), "tapeloom-test-" +
                                                         std::string(info ? info->name() : "x") +
                                                         "-" + std::to_string(counter++)});
    std::filesystem::remove_all(path_);
    EXPECT_TRUE(platform::makeDirs(path_).has_value());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return platform::pathJoin({path_, name}); }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) a variable for the life of the object.
// Works in another folder for the length of a scope (relative paths in tests).
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::lookupEnv(name_)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      platform::setEnv(name_, *v);
    } else {
      platform::unsetEnv(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The folder that holds the stand-in programs (ffmpeg, ffprobe, argv_echo).
inline std::string standinDir() {
  return TAPELOOM_STANDIN_DIR;
}

inline std::string exe(std::string_view name) {
  return platform::pathJoin({standinDir(), std::string(name) + (platform::kWindows ? ".exe" : "")});
}

// PATH holding only the stand-ins, so no real FFmpeg is picked up by accident.
inline ScopedEnv standinPath() {
  return ScopedEnv("PATH", standinDir());
}

inline std::string readText(const std::string& path) {
  return platform::readFile(path).value_or("");
}

// The real PowerShell 7 (pwsh): TAPELOOM_PWSH, where scripts/deps installs it
// for the unit suite, else PATH; empty where there is none.
inline std::string findPwsh() {
  const auto set = platform::lookupEnv("TAPELOOM_PWSH");
  if (set && platform::statPath(*set)) return *set;
  return platform::findProgram("pwsh").value_or("");
}

}  // namespace tapeloom::testing
