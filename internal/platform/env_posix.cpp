#include <cstdlib>

#include "internal/platform/env.h"

namespace tapeloom::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  // getenv would match "A=B" against the entry "A=B=x" and stop at a NUL; no
  // variable has such a name.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool setEnv(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unsetEnv(std::string_view name) {
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace tapeloom::platform
