#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/actor/screen/desktop.h"
#include "internal/platform/win32.h"

namespace tapeloom::screen {
namespace {

using platform::win32::narrow;
using platform::win32::wide;

HMODULE user32() {
  static const HMODULE lib = LoadLibraryW(L"user32.dll");
  return lib;
}
HMODULE kernel32() {
  static const HMODULE lib = LoadLibraryW(L"kernel32.dll");
  return lib;
}

// A procedure bound by name at its first call and kept from then on; the
// one-time resolution is safe from any number of threads.
template <class Fn>
class Proc {
 public:
  Proc(HMODULE (*lib)(), const char* name) : lib_(lib), name_(name) {}
  template <class... Args>
  auto operator()(Args... args) {
    std::call_once(once_, [this] {
      fn_ = reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(lib_(), name_)));
    });
    return fn_(args...);
  }

 private:
  HMODULE (*lib_)();
  const char* name_;
  std::once_flag once_;
  Fn* fn_ = nullptr;
};

Proc<decltype(::FindWindowExW)> pFindWindowExW{user32, "FindWindowExW"};
Proc<decltype(::GetWindowThreadProcessId)> pGetWindowThreadProcessId{user32,
                                                                     "GetWindowThreadProcessId"};
Proc<decltype(::IsWindowVisible)> pIsWindowVisible{user32, "IsWindowVisible"};
Proc<decltype(::GetWindow)> pGetWindow{user32, "GetWindow"};
Proc<decltype(::GetWindowTextW)> pGetWindowTextW{user32, "GetWindowTextW"};
Proc<decltype(::GetClassNameW)> pGetClassNameW{user32, "GetClassNameW"};
Proc<decltype(::ShowWindow)> pShowWindow{user32, "ShowWindow"};
Proc<decltype(::ShowWindowAsync)> pShowWindowAsync{user32, "ShowWindowAsync"};
Proc<decltype(::SetWindowPos)> pSetWindowPos{user32, "SetWindowPos"};
Proc<decltype(::SetForegroundWindow)> pSetForegroundWindow{user32, "SetForegroundWindow"};
Proc<decltype(::AttachThreadInput)> pAttachThreadInput{user32, "AttachThreadInput"};
Proc<decltype(::GetSystemMetrics)> pGetSystemMetrics{user32, "GetSystemMetrics"};
Proc<decltype(::EnumDisplayMonitors)> pEnumDisplayMonitors{user32, "EnumDisplayMonitors"};
Proc<decltype(::GetMonitorInfoW)> pGetMonitorInfoW{user32, "GetMonitorInfoW"};
Proc<decltype(::PostMessageW)> pPostMessageW{user32, "PostMessageW"};
Proc<decltype(::GetCurrentThreadId)> pGetCurrentThreadId{kernel32, "GetCurrentThreadId"};
Proc<decltype(::GetCurrentProcessId)> pGetCurrentProcessId{kernel32, "GetCurrentProcessId"};

HWND toHwnd(Hwnd h) {
  return reinterpret_cast<HWND>(h);
}

std::wstring titleOf(HWND hwnd) {
  wchar_t buf[256] = {};
  const int n = pGetWindowTextW(hwnd, buf, 256);
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::wstring classOf(HWND hwnd) {
  wchar_t buf[128] = {};
  const int n = pGetClassNameW(hwnd, buf, 128);
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Unicode lower case, the same for every locale, so a title matches wherever the
// recording runs.
std::wstring lower(std::wstring s) {
  if (s.empty()) return s;
  std::wstring out(s.size(), L'\0');
  const int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()),
                    out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return s;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Status setPos(HWND hwnd, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
              UINT flags) {
  if (!pSetWindowPos(hwnd, nullptr, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                     static_cast<int>(h), flags)) {
    return fail("SetWindowPos failed", platform::win32::lastError());
  }
  return {};
}

Status restoreAndPlace(HWND hwnd, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  pShowWindow(hwnd, SW_RESTORE);
  return setPos(hwnd, x, y, w, h, SWP_NOZORDER | SWP_SHOWWINDOW);
}

std::mutex monitorsMu;
std::vector<MonitorInfo> monitors;

BOOL CALLBACK monitorCallback(HMONITOR monitor, HDC, LPRECT, LPARAM) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  pGetMonitorInfoW(monitor, &info);
  const RECT& r = info.rcMonitor;
  // The differences are taken in 32 bits, as the rectangle holds them.
  const MonitorInfo m{r.left, r.top, static_cast<std::int32_t>(r.right - r.left),
                      static_cast<std::int32_t>(r.bottom - r.top),
                      (info.dwFlags & MONITORINFOF_PRIMARY) != 0};
  std::lock_guard lock(monitorsMu);
  monitors.push_back(m);
  return TRUE;
}

}  // namespace

void enumTopLevelWindows(const std::function<bool(Hwnd)>& visit) {
  HWND prev = nullptr;
  while (HWND hwnd = pFindWindowExW(nullptr, prev, nullptr, nullptr)) {
    if (!visit(reinterpret_cast<Hwnd>(hwnd))) return;
    prev = hwnd;
  }
}

Hwnd findWindowForPID(std::uint32_t pid, const WindowTest& accept) {
  Hwnd found = 0;
  enumTopLevelWindows([&](Hwnd h) {
    DWORD owner_pid = 0;
    pGetWindowThreadProcessId(toHwnd(h), &owner_pid);
    if (owner_pid != pid) return true;
    const bool visible = pIsWindowVisible(toHwnd(h)) != 0;
    const bool no_owner = pGetWindow(toHwnd(h), GW_OWNER) == nullptr;
    if (accept(narrow(titleOf(toHwnd(h))), no_owner, visible)) {
      found = h;
      return false;
    }
    return true;
  });
  return found;
}

Hwnd FindWindowByPID(std::uint32_t pid) {
  return findWindowForPID(pid, [](const std::string& title, bool no_owner, bool visible) {
    return visible && no_owner && !title.empty() && title != "claude";
  });
}

WindowSet SnapshotWindowsByClass(std::string_view cls) {
  const std::wstring want = wide(cls);
  WindowSet set;
  enumTopLevelWindows([&](Hwnd h) {
    if (pIsWindowVisible(toHwnd(h)) && classOf(toHwnd(h)) == want) set.insert(h);
    return true;
  });
  return set;
}

// Windows has no connection to a display server to let go of.
void ResetDisplayConnection(bool) {}

Hwnd FindNewWindowByClass(std::string_view cls, const WindowSet& known) {
  const std::wstring want = wide(cls);
  Hwnd found = 0;
  enumTopLevelWindows([&](Hwnd h) {
    if (known.contains(h) || !pIsWindowVisible(toHwnd(h)) || classOf(toHwnd(h)) != want)
      return true;
    found = h;
    return false;
  });
  return found;
}

std::string WindowTitleByHandle(Hwnd hwnd) {
  if (hwnd == 0) return {};
  return narrow(titleOf(toHwnd(hwnd)));
}

void HideWindowsByTitle(std::string_view title, bool exact, Hwnd except) {
  const std::wstring want = lower(wide(title));
  const DWORD self = pGetCurrentProcessId();
  enumTopLevelWindows([&](Hwnd h) {
    if (h == except || !pIsWindowVisible(toHwnd(h))) return true;
    const std::wstring t = lower(titleOf(toHwnd(h)));
    if (exact ? t != want : t.find(want) == std::wstring::npos) return true;
    // ShowWindow waits for the window's thread, and a hung program's would hold
    // the run's main loop, deadline and all; such a window hides when its thread
    // takes messages again. Our own windows' threads answer.
    DWORD owner = 0;
    pGetWindowThreadProcessId(toHwnd(h), &owner);
    if (owner == self) {
      pShowWindow(toHwnd(h), SW_HIDE);
    } else {
      pShowWindowAsync(toHwnd(h), SW_HIDE);
    }
    return true;
  });
}

Hwnd findWindowBySubstring(std::string_view title) {
  const std::wstring want = lower(wide(title));
  Hwnd found = 0;
  enumTopLevelWindows([&](Hwnd h) {
    if (!pIsWindowVisible(toHwnd(h))) return true;
    if (lower(titleOf(toHwnd(h))).find(want) == std::wstring::npos) return true;
    found = h;
    return false;
  });
  return found;
}

Status PlaceWindowByHandle(Hwnd hwnd, std::int64_t x, std::int64_t y) {
  if (hwnd == 0) return fail("PlaceWindowByHandle: nil hwnd");
  return setPos(toHwnd(hwnd), x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

Status MoveWindowByHandle(Hwnd hwnd, std::int64_t x, std::int64_t y, std::int64_t w,
                          std::int64_t h) {
  if (hwnd == 0) return fail("MoveWindowByHandle: nil hwnd");
  return restoreAndPlace(toHwnd(hwnd), x, y, w, h);
}

Status MoveWindow(std::string_view title, std::int64_t x, std::int64_t y, std::int64_t w,
                  std::int64_t h, std::int64_t timeout_ms) {
  // Between 1 ms and a century, so the deadline stays within the clock's range.
  timeout_ms = std::clamp<std::int64_t>(timeout_ms, 1, 100LL * 365 * 24 * 3600 * 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const Hwnd found = findWindowBySubstring(title))
      return restoreAndPlace(toHwnd(found), x, y, w, h);
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("window not found within " + std::to_string(timeout_ms) +
                  "ms: " + std::string(title));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::pair<std::int64_t, std::int64_t> PrimaryMonitorSize() {
  return {pGetSystemMetrics(SM_CXSCREEN), pGetSystemMetrics(SM_CYSCREEN)};
}

bool forceForeground(Hwnd hwnd) {
  const DWORD target = pGetWindowThreadProcessId(toHwnd(hwnd), nullptr);
  if (target == 0) return false;
  const DWORD self = pGetCurrentThreadId();
  if (self == target) return pSetForegroundWindow(toHwnd(hwnd)) != 0;
  // Windows lets only the thread that owns the foreground input take it over;
  // joining our input to the window's thread makes us that thread for a moment.
  pAttachThreadInput(self, target, TRUE);
  const bool ok = pSetForegroundWindow(toHwnd(hwnd)) != 0;
  pAttachThreadInput(self, target, FALSE);
  return ok;
}

void ForceFocusByHandle(Hwnd hwnd) {
  if (hwnd != 0) forceForeground(hwnd);
}

void PostCloseMessage(Hwnd hwnd) {
  pPostMessageW(toHwnd(hwnd), WM_CLOSE, 0, 0);
}

std::vector<MonitorInfo> MonitorRects() {
  {
    std::lock_guard lock(monitorsMu);
    monitors.clear();
  }
  pEnumDisplayMonitors(nullptr, nullptr, monitorCallback, 0);
  std::lock_guard lock(monitorsMu);
  return std::vector<MonitorInfo>(monitors.begin(), monitors.end());
}

}  // namespace tapeloom::screen
