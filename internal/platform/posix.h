#pragma once

// Helpers for the POSIX implementation files only.

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <string>
#include <utility>

#include <unistd.h>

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

// Owns a file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tapeloom::platform::posix
