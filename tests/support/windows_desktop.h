#pragma once

// For the Windows tests that need real windows (under Wine with an X server):
// starts the stand-in window owner and waits until its windows exist.

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <chrono>
#include <thread>

#include "internal/platform/process.h"
#include "internal/platform/win32.h"
#include "tests/support/testing.h"

namespace tapeloom::testing {

class WindowOwner {
 public:
  WindowOwner(const TempDir& dir, std::vector<std::string> windows)
      : log_(dir / ("owner-" + std::to_string(counter_++) + ".log")) {
    ScopedEnv log("STANDIN_LOG", log_);
    auto p = platform::Process::start({.program = exe("window_owner"), .args = std::move(windows)});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    if (p) process_.emplace(std::move(*p));
    for (int i = 0; i < 100 && readText(log_).find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(readText(log_).find("ready"), std::string::npos) << "the window owner did not start";
  }
  std::uint32_t pid() const { return process_ ? process_->pid() : 0; }
  std::string log() const { return readText(log_); }
  platform::Process& process() { return *process_; }

 private:
  static inline int counter_ = 0;
  std::string log_;
  std::optional<platform::Process> process_;
};

// Ends every process started from the stand-in folder. A failing test may lose
// track of what it started (a terminal host, say, whose window never showed);
// nothing of it may outlive the test.
inline void endStandins() {
  const std::wstring dir = platform::win32::wide(platform::cleanPath(standinDir()) + "\\");
  const platform::win32::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    const platform::win32::UniqueHandle p(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID));
    if (!p) continue;
    wchar_t image[MAX_PATH];
    DWORD n = MAX_PATH;
    if (!QueryFullProcessImageNameW(p.get(), 0, image, &n)) continue;
    if (CompareStringOrdinal(image, static_cast<int>(std::min<std::size_t>(dir.size(), n)),
                             dir.c_str(), static_cast<int>(dir.size()), TRUE) == CSTR_EQUAL) {
      TerminateProcess(p.get(), 1);
    }
  }
}

// Polls until the condition holds or about ten seconds have passed (Wine on a
// busy machine can take seconds to start a program).
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace tapeloom::testing
