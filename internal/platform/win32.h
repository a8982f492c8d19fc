/*
 * Carries strings between UTF-8 and the UTF-16 Windows API, turns system error codes into Error
 * values, and closes kernel handles by scope. An error code goes through FormatMessageW and
 * narrow, and ends as a trimmed message paired with its number. The macros come before windows.h,
 * since NOMINMAX keeps its min and max macros from breaking std::min and std::max.
 */
#pragma once

// Helpers for the Windows implementation files only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.h"
#include "internal/platform/text.h"

namespace tapeloom::platform::win32 {

inline std::wstring wide(std::string_view utf8) {
  const std::u16string u = text::toUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view utf16) {
  return text::fromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

// The system's own text for an error code, without the trailing period and line end.
inline std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast;
  // LocalFree must release it.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf != nullptr) msg = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!msg.empty() &&
         (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
    msg.pop_back();
  }
  // Runs after the trimming, so msg[0] below exists; code 12345 without a text gives "error
  // 12345".
  if (msg.empty()) msg = "error " + std::to_string(code);
  // Lower-case first letter, as the messages around it are.
  if (msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

inline Error systemError(DWORD code) {
  return Error(errorText(code), std::error_code(static_cast<int>(code), std::system_category()));
}

// Call it straight after the failing call, before another API call can overwrite the thread's
// error code.
inline Error lastError() {
  return systemError(GetLastError());
}

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    // Without this check a self-move would close the handle and leave null.
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tapeloom::platform::win32
