// Stand-in for a desktop program that owns top-level windows. Each argument
// "TITLE|CLASS|FLAGS" opens one window; the flags are v (shown), h (hidden at
// first) and o (owned by the window opened just before it). "--pos X,Y,W,H"
// sets the rectangle of the windows after it and "--show-after MS" shows the h
// windows that many milliseconds later. With "--stall MS" its windows' thread
// takes no messages for that long once they exist, as a hung program's does.
// It appends "ready PID" to STANDIN_LOG once every window exists, "closed
// TITLE" on each WM_CLOSE and "char XXXX" (its UTF-16 unit in hex) on each
// character typed into a window, and exits 0 when its last window is gone.
#include <cstring>
#include <map>
#include <set>

#include "tests/standins/standin.h"

namespace {

// The log may sit in a folder whose name is not in the ANSI code page.
void appendLog(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  if (FILE* f = _wfopen(widen(path).c_str(), L"ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

std::string logPath;
std::map<HWND, std::string> titles;
int liveWindows = 0;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      appendLog(logPath, "closed " + titles[hwnd] + "\n");
      DestroyWindow(hwnd);
      return 0;
    case WM_CHAR: {
      char unit[16];
      std::snprintf(unit, sizeof unit, "char %04x\n", static_cast<unsigned>(wp));
      appendLog(logPath, unit);
      return 0;
    }
    case WM_DESTROY:
      if (--liveWindows == 0) PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "window_owner: %s\n", why.c_str());
  return 2;
}

}  // namespace

int standinMain(const std::vector<std::string>& args) {
  logPath = envU8(L"STANDIN_LOG");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  int x = 100, y = 100, width = 400, height = 300;
  long showAfterMs = -1;
  long stallMs = 0;
  std::set<std::wstring> registered;
  std::vector<HWND> showLater;
  HWND previous = nullptr;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--pos" && i + 1 < args.size()) {
      if (std::sscanf(args[++i].c_str(), "%d,%d,%d,%d", &x, &y, &width, &height) != 4) {
        return usage("bad --pos " + args[i]);
      }
      continue;
    }
    if (arg == "--show-after" && i + 1 < args.size()) {
      showAfterMs = std::atol(args[++i].c_str());
      continue;
    }
    if (arg == "--stall" && i + 1 < args.size()) {
      stallMs = std::atol(args[++i].c_str());
      continue;
    }
    // Splitting from the right lets a title hold '|'.
    const auto flagsBar = arg.rfind('|');
    const auto classBar = flagsBar == 0 || flagsBar == std::string::npos
                              ? std::string::npos
                              : arg.rfind('|', flagsBar - 1);
    if (classBar == std::string::npos) return usage("bad window " + arg);
    const std::string title = arg.substr(0, classBar);
    const std::wstring className = widen(arg.substr(classBar + 1, flagsBar - classBar - 1));
    const std::string flags = arg.substr(flagsBar + 1);

    if (registered.insert(className).second) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = windowProc;
      wc.hInstance = instance;
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      wc.lpszClassName = className.c_str();
      if (RegisterClassExW(&wc) == 0) return usage("cannot register class of " + arg);
    }
    // A top-level style with a parent handle makes an owned window, not a child.
    HWND owner = flags.find('o') != std::string::npos ? previous : nullptr;
    HWND hwnd = CreateWindowExW(0, className.c_str(), widen(title).c_str(), WS_OVERLAPPEDWINDOW, x,
                                y, width, height, owner, nullptr, instance, nullptr);
    if (hwnd == nullptr) return usage("cannot create window " + arg);
    titles[hwnd] = title;
    ++liveWindows;
    previous = hwnd;
    if (flags.find('v') != std::string::npos) {
      ShowWindow(hwnd, SW_SHOWNORMAL);
    } else if (flags.find('h') != std::string::npos) {
      showLater.push_back(hwnd);
    }
  }

  UINT_PTR timer = 0;
  if (showAfterMs >= 0 && !showLater.empty()) {
    timer = SetTimer(nullptr, 0, static_cast<UINT>(showAfterMs), nullptr);
  }
  appendLog(logPath, "ready " + std::to_string(GetCurrentProcessId()) + "\n");
  if (liveWindows == 0) return 0;
  if (stallMs > 0) Sleep(static_cast<DWORD>(stallMs));

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
      KillTimer(nullptr, timer);
      for (HWND hwnd : showLater) {
        if (IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOWNORMAL);
      }
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
