// A desktop without a window layer: searches find nothing, actions fail plainly.
#include "internal/actor/screen/desktop.h"

namespace tapeloom::screen {
namespace {

std::unexpected<Error> unsupported() {
  return fail("window control is not supported on this platform");
}

}  // namespace

void enumTopLevelWindows(const std::function<bool(Hwnd)>&) {}
Hwnd findWindowForPID(std::uint32_t, const WindowTest&) {
  return 0;
}
Hwnd FindWindowByPID(std::uint32_t) {
  return 0;
}
WindowSet SnapshotWindowsByClass(std::string_view) {
  return {};
}
Hwnd FindNewWindowByClass(std::string_view, const WindowSet&) {
  return 0;
}
std::string WindowTitleByHandle(Hwnd) {
  return {};
}
void HideWindowsByTitle(std::string_view, bool, Hwnd) {}
Status PlaceWindowByHandle(Hwnd, std::int64_t, std::int64_t) {
  return unsupported();
}
Status MoveWindowByHandle(Hwnd, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  return unsupported();
}
Status MoveWindow(std::string_view, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                  std::int64_t) {
  return unsupported();
}
Hwnd findWindowBySubstring(std::string_view) {
  return 0;
}
std::pair<std::int64_t, std::int64_t> PrimaryMonitorSize() {
  return {0, 0};
}
bool forceForeground(Hwnd) {
  return false;
}
void ForceFocusByHandle(Hwnd) {}
void PostCloseMessage(Hwnd) {}
std::vector<MonitorInfo> MonitorRects() {
  return {};
}

}  // namespace tapeloom::screen
