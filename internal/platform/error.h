#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tapeloom {

// The one error type of the program. A wrapped error reads "context: cause" and
// keeps the cause itself, so a caller can still ask what failed underneath.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  static Error wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The code of the innermost error that carries one: the operating
  // system's, or a child's exit status (platform::exitStatusOf).
  std::error_code code() const {
    if (code_) return code_;
    return cause_ ? cause_->code() : std::error_code{};
  }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> fail(std::string_view context, Error cause) {
  return std::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace tapeloom
