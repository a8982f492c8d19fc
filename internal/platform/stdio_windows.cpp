#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>

#include "internal/platform/stdio.h"
#include "internal/platform/win32.h"

namespace tapeloom::platform {
namespace {

void writeAll(DWORD which, std::mutex& mu, std::string_view text) {
  std::lock_guard lock(mu);
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 faithfully whatever its code page; raw UTF-8 bytes
    // would turn the em dashes into mojibake.
    const std::wstring w = win32::wide(text);
    std::size_t done = 0;
    while (done < w.size()) {
      DWORD n = 0;
      if (!WriteConsoleW(h, w.data() + done, static_cast<DWORD>(w.size() - done), &n, nullptr) ||
          n == 0)
        return;
      done += n;
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

}  // namespace

void prepareStdio() {
  // Everything is written through WriteFile, but anything that reaches the C
  // runtime's streams must not gain a carriage return either.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void writeStdout(std::string_view text) {
  static std::mutex mu;
  writeAll(STD_OUTPUT_HANDLE, mu, text);
}

void writeStderr(std::string_view text) {
  static std::mutex mu;
  writeAll(STD_ERROR_HANDLE, mu, text);
}

}  // namespace tapeloom::platform
