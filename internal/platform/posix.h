#pragma once

// Helpers for the POSIX implementation files only.

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/error.h"

namespace tapeloom::platform::posix {

inline Error systemError(int err) {
  std::string msg = std::strerror(err);
  // Lower-case first letter, as the messages around it are.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

inline Error lastError() {
  return systemError(errno);
}

}  // namespace tapeloom::platform::posix
