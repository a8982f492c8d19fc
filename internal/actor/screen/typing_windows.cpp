// Typing on Windows: SendInput, which puts the keys into the input of the
// foreground window as the keyboard's would be.
#include <mutex>
#include <thread>
#include <vector>

#include "internal/actor/screen/typing.h"
#include "internal/platform/win32.h"

namespace tapeloom::screen {
namespace {

HMODULE user32() {
  static const HMODULE lib = LoadLibraryW(L"user32.dll");
  return lib;
}
HMODULE gdi32() {
  static const HMODULE lib = LoadLibraryW(L"gdi32.dll");
  return lib;
}

// Bound by name at its first call, as the window layer binds its own: a
// program that never types does not load them.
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

Proc<decltype(::SendInput)> pSendInput{user32, "SendInput"};
Proc<decltype(::VkKeyScanW)> pVkKeyScanW{user32, "VkKeyScanW"};
Proc<decltype(::GetForegroundWindow)> pGetForegroundWindow{user32, "GetForegroundWindow"};
Proc<decltype(::MapVirtualKeyW)> pMapVirtualKeyW{user32, "MapVirtualKeyW"};
Proc<decltype(::GetWindowRect)> pGetWindowRect{user32, "GetWindowRect"};
Proc<decltype(::IsWindowVisible)> pIsWindowVisible{user32, "IsWindowVisible"};
Proc<decltype(::GetDC)> pGetDC{user32, "GetDC"};
Proc<decltype(::ReleaseDC)> pReleaseDC{user32, "ReleaseDC"};
Proc<decltype(::CreateCompatibleDC)> pCreateCompatibleDC{gdi32, "CreateCompatibleDC"};
Proc<decltype(::CreateCompatibleBitmap)> pCreateCompatibleBitmap{gdi32, "CreateCompatibleBitmap"};
Proc<decltype(::SelectObject)> pSelectObject{gdi32, "SelectObject"};
Proc<decltype(::BitBlt)> pBitBlt{gdi32, "BitBlt"};
Proc<decltype(::GetDIBits)> pGetDIBits{gdi32, "GetDIBits"};
Proc<decltype(::DeleteObject)> pDeleteObject{gdi32, "DeleteObject"};
Proc<decltype(::DeleteDC)> pDeleteDC{gdi32, "DeleteDC"};

HWND toHwnd(Hwnd h) {
  return reinterpret_cast<HWND>(h);
}

// Taken from the screen rather than from the window, since Windows Terminal
// draws past GDI.
std::optional<std::uint64_t> lookOnScreen(Hwnd window) {
  RECT r{};
  if (pIsWindowVisible(toHwnd(window)) == 0 || pGetWindowRect(toHwnd(window), &r) == 0 ||
      r.right <= r.left || r.bottom <= r.top) {
    return std::nullopt;
  }
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = pGetDC(nullptr);
  if (screen == nullptr) return std::nullopt;
  HDC memory = pCreateCompatibleDC(screen);
  HBITMAP bitmap = pCreateCompatibleBitmap(screen, w, h);
  std::optional<std::uint64_t> look;
  if (memory != nullptr && bitmap != nullptr) {
    HGDIOBJ old = pSelectObject(memory, bitmap);
    if (pBitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0) {
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = w;
      info.bmiHeader.biHeight = -h;
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                        4);
      pSelectObject(memory, old);
      if (pGetDIBits(memory, bitmap, 0, static_cast<UINT>(h), pixels.data(), &info,
                     DIB_RGB_COLORS) != 0) {
        std::uint64_t hash = 0xcbf29ce484222325ULL;
        for (const unsigned char b : pixels) hash = (hash ^ b) * 0x100000001b3ULL;
        look = hash;
      }
    } else {
      pSelectObject(memory, old);
    }
  }
  if (bitmap != nullptr) pDeleteObject(bitmap);
  if (memory != nullptr) pDeleteDC(memory);
  pReleaseDC(nullptr, screen);
  return look;
}

INPUT keyInput(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// A key of the keyboard layout pressed and let go, with Shift or Ctrl held
// around it.
std::vector<INPUT> keyPress(WORD vk, bool shift, bool control) {
  const auto scan = static_cast<WORD>(pMapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  std::vector<INPUT> inputs;
  if (control) inputs.push_back(keyInput(VK_CONTROL, 0, 0));
  if (shift) inputs.push_back(keyInput(VK_SHIFT, 0, 0));
  inputs.push_back(keyInput(vk, scan, 0));
  inputs.push_back(keyInput(vk, scan, KEYEVENTF_KEYUP));
  if (shift) inputs.push_back(keyInput(VK_SHIFT, 0, KEYEVENTF_KEYUP));
  if (control) inputs.push_back(keyInput(VK_CONTROL, 0, KEYEVENTF_KEYUP));
  return inputs;
}

// The inputs of one keystroke: a character on the keyboard layout as its key
// (with Shift where it needs it), any other as its UTF-16 units
// (KEYEVENTF_UNICODE); a line break as Ctrl+J, Enter as the Return key.
// Consoles read a key's character through the layout, and Wine's reads
// nothing else; a character the layout has only behind AltGr goes as
// Unicode, since Ctrl+Alt is a command to many programs.
std::vector<INPUT> inputsOf(const Keystroke& key) {
  switch (key.kind) {
    case Keystroke::Enter:
      return keyPress(VK_RETURN, false, false);
    case Keystroke::LineBreak:
      return keyPress('J', false, true);
    case Keystroke::Character:
      break;
  }
  if (key.character <= 0xFFFF) {
    const SHORT found = pVkKeyScanW(static_cast<WCHAR>(key.character));
    const auto modifiers = static_cast<unsigned>(found >> 8) & 0xFF;
    if (found != -1 && (modifiers & ~1U) == 0) {
      return keyPress(static_cast<WORD>(found & 0xFF), modifiers == 1, false);
    }
  }
  std::string utf8;
  text::appendUtf8(utf8, key.character);
  std::vector<INPUT> inputs;
  for (const char16_t unit : text::toUtf16(utf8)) {
    inputs.push_back(keyInput(0, unit, KEYEVENTF_UNICODE));
    inputs.push_back(keyInput(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  }
  return inputs;
}

}  // namespace

std::optional<std::uint64_t> WindowLook(Hwnd window) {
  return lookOnScreen(window);
}

Status TypeInto(Hwnd window, std::string_view utf8, const TypingPace& pace,
                const std::function<bool()>& cancelled) {
  const std::vector<Keystroke> keys = keystrokesOf(utf8);
  const std::vector<std::chrono::milliseconds> pauses = typingPauses(keys, typingSeed(utf8), pace);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (pauseUnlessCancelled(pauses[i], cancelled)) return fail("typing stopped");
    // Every key goes to the foreground window: the console is made it again
    // should another window have taken it meanwhile. Only then: Wine takes
    // the keyboard's state anew from the X server on a change of focus, which
    // would let go of a Shift held for the key.
    if (pGetForegroundWindow() != toHwnd(window)) ForceFocusByHandle(window);
    // One input at a time, a moment apart: a console reads Shift's state when
    // it takes the key, which a busy one does later than a burst would allow.
    for (INPUT& input : inputsOf(keys[i])) {
      if (pSendInput(1, &input, sizeof(INPUT)) != 1) {
        return fail("SendInput", platform::win32::lastError());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return {};
}

}  // namespace tapeloom::screen
