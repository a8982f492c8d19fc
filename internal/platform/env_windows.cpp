#include "internal/platform/env.h"
#include "internal/platform/win32.h"

namespace tapeloom::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring wname = win32::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);  // n includes the terminator when the buffer was too small
  }
}

bool setEnv(std::string_view name, std::string_view value) {
  return SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str()) != 0;
}

bool unsetEnv(std::string_view name) {
  return SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr) != 0;
}

}  // namespace tapeloom::platform
