#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

// Windows and monitors of the desktop: finding, placing, hiding, focusing and
// closing top-level windows, and the monitor geometry.
namespace tapeloom::screen {

// A top-level window (the Win32 HWND); 0 means none.
using Hwnd = std::uintptr_t;
using WindowSet = std::set<Hwnd>;

struct MonitorInfo {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t W = 0;
  std::int64_t H = 0;
  bool Primary = false;
};

// Visits the top-level windows topmost first until the visitor returns false.
void enumTopLevelWindows(const std::function<bool(Hwnd)>& visit);

using WindowTest = std::function<bool(const std::string& title, bool no_owner, bool visible)>;
Hwnd findWindowForPID(std::uint32_t pid, const WindowTest& accept);

// The first visible, ownerless, titled window of the process whose title is not
// exactly "claude".
Hwnd FindWindowByPID(std::uint32_t pid);

// Closes this process's connection to the display server (X11). With
// reconnect the next call connects anew to the display the environment names
// then; without it nothing in this process connects again (its private
// display is going away).
void ResetDisplayConnection(bool reconnect);

WindowSet SnapshotWindowsByClass(std::string_view cls);
Hwnd FindNewWindowByClass(std::string_view cls, const WindowSet& known);

std::string WindowTitleByHandle(Hwnd hwnd);

// Hides every visible window but `except` whose title equals (exact) or contains
// the text, letter case ignored.
void HideWindowsByTitle(std::string_view title, bool exact, Hwnd except);

Status PlaceWindowByHandle(Hwnd hwnd, std::int64_t x, std::int64_t y);
Status MoveWindowByHandle(Hwnd hwnd, std::int64_t x, std::int64_t y, std::int64_t w,
                          std::int64_t h);

// Waits up to timeout_ms (at least 1) for a visible window whose title contains
// the text, letter case ignored, then restores, moves and sizes it.
Status MoveWindow(std::string_view title, std::int64_t x, std::int64_t y, std::int64_t w,
                  std::int64_t h, std::int64_t timeout_ms);
Hwnd findWindowBySubstring(std::string_view title);

std::pair<std::int64_t, std::int64_t> PrimaryMonitorSize();

bool forceForeground(Hwnd hwnd);
void ForceFocusByHandle(Hwnd hwnd);
void PostCloseMessage(Hwnd hwnd);

// One entry per monitor, in the order the system reports them.
std::vector<MonitorInfo> MonitorRects();

}  // namespace tapeloom::screen
