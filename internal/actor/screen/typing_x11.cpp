// Typing on X11: key events made by the X server's test extension (XTest),
// which reach the focused window as a real keyboard's do.
#include <dlfcn.h>

#include <thread>
#include <type_traits>

#include "internal/actor/screen/typing.h"

// Xlib comes last: it defines Status (and more) as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace tapeloom::screen {
namespace {

// libXtst's few calls, as its header declares them (the header itself is
// only in its development package).
using XTestQueryExtensionFn = int (*)(Display*, int*, int*, int*, int*);
using XTestFakeKeyEventFn = int (*)(Display*, unsigned int, int, unsigned long);

// Loaded at first use, like the window layer's Xlib.
struct Xkeys {
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
  decltype(&::XDisplayKeycodes) XDisplayKeycodes = nullptr;
  decltype(&::XGetKeyboardMapping) XGetKeyboardMapping = nullptr;
  decltype(&::XChangeKeyboardMapping) XChangeKeyboardMapping = nullptr;
  decltype(&::XKeysymToKeycode) XKeysymToKeycode = nullptr;
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XSync) XSync = nullptr;
  decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
  decltype(&::XGetImage) XGetImage = nullptr;
  XTestQueryExtensionFn XTestQueryExtension = nullptr;
  XTestFakeKeyEventFn XTestFakeKeyEvent = nullptr;
  bool ok = false;
};

const Xkeys& xkeys() {
  static const Xkeys lib = [] {
    Xkeys l;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || xtst == nullptr) return l;
    const auto bind = [](void* lib, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    l.ok =
        bind(x11, l.XOpenDisplay, "XOpenDisplay") && bind(x11, l.XCloseDisplay, "XCloseDisplay") &&
        bind(x11, l.XDisplayKeycodes, "XDisplayKeycodes") &&
        bind(x11, l.XGetKeyboardMapping, "XGetKeyboardMapping") &&
        bind(x11, l.XChangeKeyboardMapping, "XChangeKeyboardMapping") &&
        bind(x11, l.XKeysymToKeycode, "XKeysymToKeycode") && bind(x11, l.XFree, "XFree") &&
        bind(x11, l.XSync, "XSync") && bind(x11, l.XGetWindowAttributes, "XGetWindowAttributes") &&
        bind(x11, l.XGetImage, "XGetImage") &&
        bind(xtst, l.XTestQueryExtension, "XTestQueryExtension") &&
        bind(xtst, l.XTestFakeKeyEvent, "XTestFakeKeyEvent");
    return l;
  }();
  return lib;
}

// A connection of its own for as long as the typing lasts, so that the
// window layer's stays free for the focus keeper meanwhile. Errors on it
// (a window gone) go to the process's handler, which the window layer sets
// to ignore them.
class Connection {
 public:
  Connection() : dpy_(xkeys().ok ? xkeys().XOpenDisplay(nullptr) : nullptr) {}
  ~Connection() {
    if (dpy_ != nullptr) xkeys().XCloseDisplay(dpy_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* dpy() const { return dpy_; }

 private:
  Display* dpy_;
};

std::optional<std::uint64_t> lookOf(Display* dpy, Window w) {
  XWindowAttributes a{};
  if (xkeys().XGetWindowAttributes(dpy, w, &a) == 0 || a.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* image = xkeys().XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width),
                                    static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
  const std::size_t size =
      static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
  XDestroyImage(image);
  return h;
}

class Keyboard {
 public:
  explicit Keyboard(Display* dpy) : dpy_(dpy) {
    int min = 0, max = 0;
    xkeys().XDisplayKeycodes(dpy_, &min, &max);
    int per = 0;
    KeySym* syms =
        xkeys().XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    map_.min_keycode = min;
    map_.per_keycode = per;
    if (syms != nullptr) {
      map_.keysyms.assign(syms, syms + static_cast<std::ptrdiff_t>(per) * (max - min + 1));
      xkeys().XFree(syms);
    }
  }
  // The spare keycode gets its keysyms back (none), as the keyboard had it.
  ~Keyboard() {
    if (spare_ == 0) return;
    std::vector<KeySym> none(static_cast<std::size_t>(map_.per_keycode), NoSymbol);
    xkeys().XChangeKeyboardMapping(dpy_, spare_, map_.per_keycode, none.data(), 1);
    xkeys().XSync(dpy_, False);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  Status press(const Keystroke& key) {
    switch (key.kind) {
      case Keystroke::Enter:
        return tap(XK_Return, false);
      case Keystroke::LineBreak:
        return tap(XK_j, true);
      case Keystroke::Character:
        break;
    }
    return tap(keysymOf(key.character), false);
  }

 private:
  Status tap(std::uint32_t keysym, bool control) {
    auto choice = chooseKey(map_, keysym);
    if (!choice) return fail("no keycode is free for the character " + std::to_string(keysym));
    if (choice->remap) {
      // The terminal reads the new map only once the server's notice of it
      // has reached it: a keysym the spare keycode holds already stays.
      if (spare_ != choice->keycode || spare_keysym_ != keysym) {
        std::vector<KeySym> syms(static_cast<std::size_t>(map_.per_keycode), keysym);
        xkeys().XChangeKeyboardMapping(dpy_, choice->keycode, map_.per_keycode, syms.data(), 1);
        xkeys().XSync(dpy_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        spare_ = choice->keycode;
        spare_keysym_ = keysym;
      }
    }
    const auto modifier = [&](KeySym sym, bool down) {
      const KeyCode code = xkeys().XKeysymToKeycode(dpy_, sym);
      if (code != 0) xkeys().XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    };
    if (control) modifier(XK_Control_L, true);
    if (choice->shift) modifier(XK_Shift_L, true);
    const auto code = static_cast<unsigned>(choice->keycode);
    xkeys().XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    xkeys().XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (choice->shift) modifier(XK_Shift_L, false);
    if (control) modifier(XK_Control_L, false);
    xkeys().XSync(dpy_, False);
    return {};
  }

  Display* dpy_;
  KeyboardMap map_;
  int spare_ = 0;  // the spare keycode given a keysym, 0 for none
  std::uint32_t spare_keysym_ = 0;
};

}  // namespace

std::optional<std::uint64_t> WindowLook(Hwnd window) {
  const Connection x;
  if (x.dpy() == nullptr) return std::nullopt;
  return lookOf(x.dpy(), static_cast<Window>(window));
}

Status TypeInto(Hwnd window, std::string_view utf8, const TypingPace& pace,
                const std::function<bool()>& cancelled) {
  const Connection x;
  if (x.dpy() == nullptr) {
    return fail(xkeys().ok ? "cannot open the display" : "libXtst.so.6 or libX11.so.6 is missing");
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (xkeys().XTestQueryExtension(x.dpy(), &event, &error, &major, &minor) == 0) {
    return fail("the X server has no XTEST extension");
  }
  ForceFocusByHandle(window);
  Keyboard keyboard(x.dpy());
  const std::vector<Keystroke> keys = keystrokesOf(utf8);
  const std::vector<std::chrono::milliseconds> pauses = typingPauses(keys, typingSeed(utf8), pace);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (pauseUnlessCancelled(pauses[i], cancelled)) return fail("typing stopped");
    if (auto st = keyboard.press(keys[i]); !st) return st;
  }
  return {};
}

}  // namespace tapeloom::screen
