// The window layer on X11. A window handle is the client's top-level window.
#include <dlfcn.h>
#include <locale.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "internal/actor/screen/desktop.h"
#include "internal/platform/env.h"
#include "internal/platform/text.h"

// Xlib comes last: it defines Status (and more) as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace tapeloom::screen {
namespace {

// Xlib and its extensions are loaded when the desktop is first used, not at
// start-up: commands that never touch a window (version, verify) then start as
// fast as a program without them.
struct Xlib {
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
  decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
  decltype(&::XSetIOErrorHandler) XSetIOErrorHandler = nullptr;
  decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;  // libX11 1.7 on
  decltype(&::XInternAtom) XInternAtom = nullptr;
  decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XQueryTree) XQueryTree = nullptr;
  decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
  decltype(&::XGetClassHint) XGetClassHint = nullptr;
  decltype(&::XGetWMName) XGetWMName = nullptr;
  decltype(&::Xutf8TextPropertyToTextList) Xutf8TextPropertyToTextList = nullptr;
  decltype(&::XFreeStringList) XFreeStringList = nullptr;
  decltype(&::XGetTransientForHint) XGetTransientForHint = nullptr;
  decltype(&::XMapWindow) XMapWindow = nullptr;
  decltype(&::XMoveResizeWindow) XMoveResizeWindow = nullptr;
  decltype(&::XMoveWindow) XMoveWindow = nullptr;
  decltype(&::XSync) XSync = nullptr;
  decltype(&::XWithdrawWindow) XWithdrawWindow = nullptr;
  decltype(&::XSendEvent) XSendEvent = nullptr;
  decltype(&::XRaiseWindow) XRaiseWindow = nullptr;
  decltype(&::XSetInputFocus) XSetInputFocus = nullptr;
  decltype(&::XRRGetMonitors) XRRGetMonitors = nullptr;
  decltype(&::XRRFreeMonitors) XRRFreeMonitors = nullptr;
  decltype(&::XineramaIsActive) XineramaIsActive = nullptr;
  decltype(&::XineramaQueryScreens) XineramaQueryScreens = nullptr;
  bool ok = false;
};

const Xlib& xlib() {
  static const Xlib lib = [] {
    Xlib l;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xrandr = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    void* xinerama = dlopen("libXinerama.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return l;
    const auto bind = [](void* lib, auto& fn, const char* name) {
      if (lib != nullptr)
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    };
    bind(x11, l.XOpenDisplay, "XOpenDisplay");
    bind(x11, l.XCloseDisplay, "XCloseDisplay");
    bind(x11, l.XSetErrorHandler, "XSetErrorHandler");
    bind(x11, l.XSetIOErrorHandler, "XSetIOErrorHandler");
    bind(x11, l.XSetIOErrorExitHandler, "XSetIOErrorExitHandler");
    bind(x11, l.XInternAtom, "XInternAtom");
    bind(x11, l.XGetWindowProperty, "XGetWindowProperty");
    bind(x11, l.XFree, "XFree");
    bind(x11, l.XQueryTree, "XQueryTree");
    bind(x11, l.XGetWindowAttributes, "XGetWindowAttributes");
    bind(x11, l.XGetClassHint, "XGetClassHint");
    bind(x11, l.XGetWMName, "XGetWMName");
    bind(x11, l.Xutf8TextPropertyToTextList, "Xutf8TextPropertyToTextList");
    bind(x11, l.XFreeStringList, "XFreeStringList");
    bind(x11, l.XGetTransientForHint, "XGetTransientForHint");
    bind(x11, l.XMapWindow, "XMapWindow");
    bind(x11, l.XMoveResizeWindow, "XMoveResizeWindow");
    bind(x11, l.XMoveWindow, "XMoveWindow");
    bind(x11, l.XSync, "XSync");
    bind(x11, l.XWithdrawWindow, "XWithdrawWindow");
    bind(x11, l.XSendEvent, "XSendEvent");
    bind(x11, l.XRaiseWindow, "XRaiseWindow");
    bind(x11, l.XSetInputFocus, "XSetInputFocus");
    bind(xrandr, l.XRRGetMonitors, "XRRGetMonitors");
    bind(xrandr, l.XRRFreeMonitors, "XRRFreeMonitors");
    bind(xinerama, l.XineramaIsActive, "XineramaIsActive");
    bind(xinerama, l.XineramaQueryScreens, "XineramaQueryScreens");
    l.ok = true;
    for (void* fn : {reinterpret_cast<void*>(l.XOpenDisplay),
                     reinterpret_cast<void*>(l.XSetErrorHandler),
                     reinterpret_cast<void*>(l.XInternAtom),
                     reinterpret_cast<void*>(l.XGetWindowProperty),
                     reinterpret_cast<void*>(l.XFree),
                     reinterpret_cast<void*>(l.XQueryTree),
                     reinterpret_cast<void*>(l.XGetWindowAttributes),
                     reinterpret_cast<void*>(l.XGetClassHint),
                     reinterpret_cast<void*>(l.XGetWMName),
                     reinterpret_cast<void*>(l.Xutf8TextPropertyToTextList),
                     reinterpret_cast<void*>(l.XFreeStringList),
                     reinterpret_cast<void*>(l.XGetTransientForHint),
                     reinterpret_cast<void*>(l.XMapWindow),
                     reinterpret_cast<void*>(l.XMoveResizeWindow),
                     reinterpret_cast<void*>(l.XMoveWindow),
                     reinterpret_cast<void*>(l.XSync),
                     reinterpret_cast<void*>(l.XWithdrawWindow),
                     reinterpret_cast<void*>(l.XSendEvent),
                     reinterpret_cast<void*>(l.XRaiseWindow),
                     reinterpret_cast<void*>(l.XSetInputFocus)}) {
      l.ok = l.ok && fn != nullptr;
    }
    return l;
  }();
  return lib;
}

// One connection for the process, used under one lock: the run calls this layer
// from its main flow, its focus keeper and its placement tasks at once.
std::mutex xmu;
Display* xdisplay = nullptr;
// Once a private display has ended, nothing connects again: a placement task
// still waiting for its window would otherwise reach whatever display the
// environment names then.
bool xended = false;

// Set when the X server went away under the connection (killed, crashed):
// from then on the connection is dropped and none is made again.
bool xlost = false;

// The display that accepted the connection but never answered, once the wait
// for it was given up; nothing connects again.
std::string xsilent;

// A server (or anything listening where it should be) that accepts and never
// answers would hold XOpenDisplay forever.
constexpr std::chrono::seconds kConnectTimeout{5};

// XOpenDisplay on a thread of its own, waited for at most `limit`; whether it
// answered in time. A connection that comes after the wait was given up is
// closed by that thread.
std::pair<Display*, bool> openDisplayWithin(std::chrono::seconds limit) {
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    Display* dpy = nullptr;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt] {
    Display* dpy = xlib().XOpenDisplay(nullptr);
    std::lock_guard lock(attempt->mu);
    if (attempt->abandoned) {
      if (dpy != nullptr) xlib().XCloseDisplay(dpy);
      return;
    }
    attempt->dpy = dpy;
    attempt->done = true;
    attempt->cv.notify_all();
  }).detach();
  std::unique_lock lock(attempt->mu);
  if (attempt->cv.wait_for(lock, limit, [&] { return attempt->done; })) {
    return {attempt->dpy, true};
  }
  attempt->abandoned = true;
  return {nullptr, false};
}

// A window that vanished between two calls makes Xlib report an error; the
// default handler would end the process for it.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// Xlib's default answer to a lost server is exit(1), from its I/O error
// handler and again from its exit handler: the run would end without its
// wind-down or its answer. Both return instead, which leaves a connection on
// which every call fails at once; the run learns of the loss from its
// capture, which ends with the server. Called inside an Xlib call, under xmu.
int ioErrorSeen(Display*) {
  return 0;
}
void displayLost(Display*, void*) {
  xlost = true;
}

class X {
 public:
  X() : lock_(xmu) {
    if (xlost) {
      // Closing it would only talk to a server that is gone.
      xdisplay = nullptr;
      xended = true;
    }
    if (xdisplay == nullptr && !xended && xlib().ok) {
      xlib().XSetErrorHandler(ignoreErrors);
      const auto [dpy, answered] = openDisplayWithin(kConnectTimeout);
      xdisplay = dpy;
      if (!answered) {
        xsilent = platform::lookupEnv("DISPLAY").value_or("");
        xended = true;
      }
      if (xdisplay != nullptr && xlib().XSetIOErrorExitHandler != nullptr &&
          xlib().XSetIOErrorHandler != nullptr) {
        xlib().XSetIOErrorHandler(ioErrorSeen);
        xlib().XSetIOErrorExitHandler(xdisplay, displayLost, nullptr);
      }
    }
  }
  Display* dpy() const { return xdisplay; }
  explicit operator bool() const { return xdisplay != nullptr; }
  Window root() const { return DefaultRootWindow(xdisplay); }
  Atom atom(const char* name) const { return xlib().XInternAtom(xdisplay, name, False); }

  // The items of a property, or nothing.
  template <class T>
  std::vector<T> property(Window w, const char* name, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<T> out;
    if (xlib().XGetWindowProperty(xdisplay, w, atom(name), 0, 1 << 20, False, type, &actual,
                                  &format, &count, &after, &data) == Success &&
        data != nullptr && actual == type) {
      // Xlib hands 32-bit items over as longs.
      if (format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(items[i]));
      } else if (format == 8) {
        for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(data[i]));
      }
    }
    if (data != nullptr) xlib().XFree(data);
    return out;
  }

  std::vector<Window> topLevelWindows() const {
    std::vector<Window> stacking =
        property<Window>(root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);  // bottom to top
    if (stacking.empty()) {
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (xlib().XQueryTree(xdisplay, root(), &root_ret, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
          XWindowAttributes attrs;
          if (!xlib().XGetWindowAttributes(xdisplay, children[i], &attrs) ||
              attrs.override_redirect)
            continue;
          XClassHint hint{};
          const bool has_class = xlib().XGetClassHint(xdisplay, children[i], &hint) != 0;
          if (hint.res_name) xlib().XFree(hint.res_name);
          if (hint.res_class) xlib().XFree(hint.res_class);
          if (has_class ||
              !property<unsigned long>(children[i], "WM_STATE", atom("WM_STATE")).empty()) {
            stacking.push_back(children[i]);
          }
        }
      }
      if (children != nullptr) xlib().XFree(children);
    }
    return std::vector<Window>(stacking.rbegin(), stacking.rend());  // topmost first
  }

  std::string title(Window w) const {
    const auto utf8 = property<unsigned char>(w, "_NET_WM_NAME", atom("UTF8_STRING"));
    if (!utf8.empty()) return std::string(utf8.begin(), utf8.end());
    XTextProperty prop{};
    std::string out;
    if (xlib().XGetWMName(xdisplay, w, &prop) && prop.value != nullptr) {
      char** list = nullptr;
      int n = 0;
      if (xlib().Xutf8TextPropertyToTextList(xdisplay, &prop, &list, &n) >= Success && n > 0 &&
          list != nullptr) {
        out = list[0];
      }
      if (list != nullptr) xlib().XFreeStringList(list);
      xlib().XFree(prop.value);
    }
    return out;
  }

  std::string windowClass(Window w) const {
    XClassHint hint{};
    std::string out;
    if (xlib().XGetClassHint(xdisplay, w, &hint)) out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) xlib().XFree(hint.res_name);
    if (hint.res_class) xlib().XFree(hint.res_class);
    return out;
  }

  bool visible(Window w) const {
    XWindowAttributes attrs;
    return xlib().XGetWindowAttributes(xdisplay, w, &attrs) && attrs.map_state == IsViewable;
  }

  bool exists(Window w) const {
    XWindowAttributes attrs;
    return xlib().XGetWindowAttributes(xdisplay, w, &attrs) != 0;
  }

  bool hasOwner(Window w) const {
    Window owner = None;
    return xlib().XGetTransientForHint(xdisplay, w, &owner) && owner != None;
  }

  std::uint32_t pid(Window w) const {
    const auto v = property<unsigned long>(w, "_NET_WM_PID", XA_CARDINAL);
    return v.empty() ? 0 : static_cast<std::uint32_t>(v[0]);
  }

  bool wmSupports(const char* name) const {
    const Atom want = atom(name);
    for (Atom a : property<Atom>(root(), "_NET_SUPPORTED", XA_ATOM)) {
      if (a == want) return true;
    }
    return false;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

tapeloom::Status moveResize(Hwnd hwnd, std::int64_t x, std::int64_t y, std::int64_t w,
                            std::int64_t h, bool resize) {
  X x11;
  if (!x11) return fail("no X display");
  const Window win = static_cast<Window>(hwnd);
  if (!x11.exists(win)) return fail("move window failed: no such window");
  xlib().XMapWindow(x11.dpy(), win);
  if (resize) {
    xlib().XMoveResizeWindow(x11.dpy(), win, static_cast<int>(x), static_cast<int>(y),
                             static_cast<unsigned>(std::max<std::int64_t>(w, 1)),
                             static_cast<unsigned>(std::max<std::int64_t>(h, 1)));
  } else {
    xlib().XMoveWindow(x11.dpy(), win, static_cast<int>(x), static_cast<int>(y));
  }
  xlib().XSync(x11.dpy(), False);
  return {};
}

}  // namespace

void PostCloseMessage(Hwnd hwnd) {
  X x11;
  if (!x11 || hwnd == 0) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(hwnd);
  ev.xclient.message_type = x11.atom("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(x11.atom("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  xlib().XSendEvent(x11.dpy(), static_cast<Window>(hwnd), False, NoEventMask, &ev);
  xlib().XSync(x11.dpy(), False);
}

std::pair<std::int64_t, std::int64_t> PrimaryMonitorSize() {
  const auto monitors = MonitorRects();
  for (const MonitorInfo& m : monitors) {
    if (m.Primary) return {m.W, m.H};
  }
  if (!monitors.empty()) return {monitors.front().W, monitors.front().H};
  return {0, 0};
}

std::vector<MonitorInfo> MonitorRects() {
  X x11;
  std::vector<MonitorInfo> out;
  if (!x11) return out;
  int n = 0;
  XRRMonitorInfo* monitors = xlib().XRRGetMonitors != nullptr
                                 ? xlib().XRRGetMonitors(x11.dpy(), x11.root(), True, &n)
                                 : nullptr;
  if (monitors != nullptr) {
    for (int i = 0; i < n; ++i) {
      out.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                     monitors[i].primary != 0});
    }
    xlib().XRRFreeMonitors(monitors);
  }
  if (out.empty() && xlib().XineramaIsActive != nullptr && xlib().XineramaQueryScreens != nullptr &&
      xlib().XineramaIsActive(x11.dpy())) {
    if (XineramaScreenInfo* screens = xlib().XineramaQueryScreens(x11.dpy(), &n)) {
      for (int i = 0; i < n; ++i) {
        out.push_back(
            {screens[i].x_org, screens[i].y_org, screens[i].width, screens[i].height, i == 0});
      }
      xlib().XFree(screens);
    }
  }
  if (out.empty()) {
    const int screen = DefaultScreen(x11.dpy());
    out.push_back({0, 0, DisplayWidth(x11.dpy(), screen), DisplayHeight(x11.dpy(), screen), true});
  }
  // With no primary output set, the first monitor stands in for it.
  bool any_primary = false;
  for (const MonitorInfo& m : out) any_primary = any_primary || m.Primary;
  if (!any_primary) out.front().Primary = true;
  return out;
}

std::string DisplayFault() {
  X x11;
  if (x11) xlib().XSync(x11.dpy(), False);
  if (!xsilent.empty()) return "the X display " + xsilent + " does not answer";
  return xlost ? "the X display went away" : "";
}

void ResetDisplayConnection(bool reconnect) {
  std::lock_guard lock(xmu);
  if (xdisplay != nullptr && !xlost && xlib().XCloseDisplay != nullptr) {
    xlib().XCloseDisplay(xdisplay);
  }
  xdisplay = nullptr;
  xlost = false;
  xsilent.clear();
  xended = !reconnect;
}

void enumTopLevelWindows(const std::function<bool(Hwnd)>& visit) {
  std::vector<Window> windows;
  {
    X x11;
    if (!x11) return;
    windows = x11.topLevelWindows();
  }
  for (Window w : windows) {
    if (!visit(static_cast<Hwnd>(w))) return;
  }
}

std::uint32_t windowPID(Hwnd hwnd) {
  X x11;
  return x11 ? x11.pid(static_cast<Window>(hwnd)) : 0;
}

bool windowVisible(Hwnd hwnd) {
  X x11;
  return x11 && x11.visible(static_cast<Window>(hwnd));
}

bool windowHasOwner(Hwnd hwnd) {
  X x11;
  return x11 && x11.hasOwner(static_cast<Window>(hwnd));
}

std::string windowTitle(Hwnd hwnd) {
  X x11;
  return x11 ? x11.title(static_cast<Window>(hwnd)) : std::string();
}

std::string windowClass(Hwnd hwnd) {
  X x11;
  return x11 ? x11.windowClass(static_cast<Window>(hwnd)) : std::string();
}

// Whatever the process locale is. A system without the C.UTF-8 locale still
// gets the alphabets titles are mostly written in, so that "claude" keeps
// matching "Claude" there.
std::string lowerCase(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  while (!s.empty()) {
    const text::Rune r = text::decodeRune(s);
    s.remove_prefix(r.size);
    const auto cp = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.value), utf8))
                         : text::lowerRune(r.value);
    text::appendUtf8(out, cp);
  }
  return out;
}

Status showAt(Hwnd hwnd, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return moveResize(hwnd, x, y, w, h, true);
}

Status showAt(Hwnd hwnd, std::int64_t x, std::int64_t y) {
  return moveResize(hwnd, x, y, 0, 0, false);
}

void hideWindow(Hwnd hwnd) {
  X x11;
  if (!x11) return;
  xlib().XWithdrawWindow(x11.dpy(), static_cast<Window>(hwnd), DefaultScreen(x11.dpy()));
  xlib().XSync(x11.dpy(), False);
}

void forceForeground(Hwnd hwnd) {
  X x11;
  if (!x11) return;
  const Window w = static_cast<Window>(hwnd);
  if (!x11.exists(w)) return;
  if (x11.wmSupports("_NET_ACTIVE_WINDOW")) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = x11.atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: honoured without questions
    ev.xclient.data.l[1] = CurrentTime;
    xlib().XSendEvent(x11.dpy(), x11.root(), False,
                      SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }
  xlib().XRaiseWindow(x11.dpy(), w);
  if (x11.visible(w)) xlib().XSetInputFocus(x11.dpy(), w, RevertToParent, CurrentTime);
  xlib().XSync(x11.dpy(), False);
}

}  // namespace tapeloom::screen
