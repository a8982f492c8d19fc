#include <mutex>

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

Status setPos(HWND hwnd, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
              UINT flags) {
  if (!pSetWindowPos(hwnd, nullptr, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                     static_cast<int>(h), flags)) {
    return fail("SetWindowPos failed", platform::win32::lastError());
  }
  return {};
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

void PostCloseMessage(Hwnd hwnd) {
  pPostMessageW(toHwnd(hwnd), WM_CLOSE, 0, 0);
}

std::pair<std::int64_t, std::int64_t> PrimaryMonitorSize() {
  return {pGetSystemMetrics(SM_CXSCREEN), pGetSystemMetrics(SM_CYSCREEN)};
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

// The desktop of a Windows session does not go away under its programs.
std::string DisplayFault() {
  return "";
}

// Windows has no connection to a display server to let go of.
void ResetDisplayConnection(bool) {}

void enumTopLevelWindows(const std::function<bool(Hwnd)>& visit) {
  HWND prev = nullptr;
  while (HWND hwnd = pFindWindowExW(nullptr, prev, nullptr, nullptr)) {
    if (!visit(reinterpret_cast<Hwnd>(hwnd))) return;
    prev = hwnd;
  }
}

std::uint32_t windowPID(Hwnd hwnd) {
  DWORD pid = 0;
  pGetWindowThreadProcessId(toHwnd(hwnd), &pid);
  return pid;
}

bool windowVisible(Hwnd hwnd) {
  return pIsWindowVisible(toHwnd(hwnd)) != 0;
}

bool windowHasOwner(Hwnd hwnd) {
  return pGetWindow(toHwnd(hwnd), GW_OWNER) != nullptr;
}

std::string windowTitle(Hwnd hwnd) {
  wchar_t buf[256] = {};
  const int n = pGetWindowTextW(toHwnd(hwnd), buf, 256);
  return narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string windowClass(Hwnd hwnd) {
  wchar_t buf[128] = {};
  const int n = pGetClassNameW(toHwnd(hwnd), buf, 128);
  return narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string lowerCase(std::string_view text) {
  const std::wstring s = wide(text);
  if (s.empty()) return std::string(text);
  std::wstring out(s.size(), L'\0');
  const int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()),
                    out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return narrow(out);
}

Status showAt(Hwnd hwnd, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  pShowWindow(toHwnd(hwnd), SW_RESTORE);
  return setPos(toHwnd(hwnd), x, y, w, h, SWP_NOZORDER | SWP_SHOWWINDOW);
}

Status showAt(Hwnd hwnd, std::int64_t x, std::int64_t y) {
  return setPos(toHwnd(hwnd), x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

void hideWindow(Hwnd hwnd) {
  // ShowWindow waits for the window's thread, and a hung program's would hold
  // the run's main loop, deadline and all; such a window hides when its thread
  // takes messages again. Our own windows' threads answer.
  if (windowPID(hwnd) == pGetCurrentProcessId()) {
    pShowWindow(toHwnd(hwnd), SW_HIDE);
  } else {
    pShowWindowAsync(toHwnd(hwnd), SW_HIDE);
  }
}

void forceForeground(Hwnd hwnd) {
  const DWORD target = pGetWindowThreadProcessId(toHwnd(hwnd), nullptr);
  if (target == 0) return;
  const DWORD self = pGetCurrentThreadId();
  if (self == target) {
    pSetForegroundWindow(toHwnd(hwnd));
    return;
  }
  // Windows lets only the thread that owns the foreground input take it over;
  // joining our input to the window's thread makes us that thread for a moment.
  pAttachThreadInput(self, target, TRUE);
  pSetForegroundWindow(toHwnd(hwnd));
  pAttachThreadInput(self, target, FALSE);
}

}  // namespace tapeloom::screen
