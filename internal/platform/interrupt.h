#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

// Requests to stop from outside: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break, closing the console, logoff and shutdown on Windows. The first
// asks the running command to wind down and answer; a second ends every child
// at once, so that the answer comes without delay.
namespace tapeloom::platform {

// Installs the handlers; called once at start-up, before any thread starts.
void catchInterrupts();

// The first request's name ("SIGTERM", "Ctrl+C"), or "" while none came.
std::string interruptedBy();

// What a command answers once a request to stop came, whatever its work came to.
Error interruptionError(std::string_view by);

// Keeps a callback registered for as long as it lives.
class InterruptWatch {
 public:
  InterruptWatch() = default;
  explicit InterruptWatch(std::shared_ptr<void> token) : token_(std::move(token)) {}

 private:
  std::shared_ptr<void> token_;
};

// f runs, on another thread, when the first request arrives (at once when one
// already came), unless the watch has been destroyed by then.
[[nodiscard]] InterruptWatch onInterrupt(std::function<void()> f);

// Called once the answer is written: on Windows the console's close, logoff
// and shutdown handler holds the process until then. Nothing on POSIX.
void interruptAnswered();

// --- shared by the platform files -----------------------------------------

// Records one request by name and acts on it (first: callbacks; later ones:
// every child ended).
void deliverInterrupt(const std::string& name);

}  // namespace tapeloom::platform
