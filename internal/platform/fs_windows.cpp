#include "internal/platform/fs.h"
#include "internal/platform/win32.h"

namespace tapeloom::platform {
Result<std::string> readFile(const std::string& path) {
  const win32::UniqueHandle file(CreateFileW(win32::wide(path).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  if (!file) return std::unexpected(win32::lastError());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;
      return std::unexpected(win32::systemError(err));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

}  // namespace tapeloom::platform
