#include <condition_variable>
#include <mutex>

#include "internal/platform/interrupt.h"
#include "internal/platform/win32.h"

namespace tapeloom::platform {
namespace {

std::mutex answered_mu;
std::condition_variable answered_cv;
bool answered = false;

BOOL WINAPI onConsoleEvent(DWORD type) {
  const char* name = nullptr;
  switch (type) {
    case CTRL_C_EVENT:
      name = "Ctrl+C";
      break;
    case CTRL_BREAK_EVENT:
      name = "Ctrl+Break";
      break;
    case CTRL_CLOSE_EVENT:
      name = "console close";
      break;
    case CTRL_LOGOFF_EVENT:
      name = "logoff";
      break;
    case CTRL_SHUTDOWN_EVENT:
      name = "shutdown";
      break;
    default:
      return FALSE;
  }
  deliverInterrupt(name);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // Windows ends the process as soon as this returns (or a few seconds after
  // the event at the latest): hold it until the answer is out.
  std::unique_lock lock(answered_mu);
  answered_cv.wait_for(lock, std::chrono::milliseconds(4500), [] { return answered; });
  return TRUE;
}

}  // namespace

void catchInterrupts() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void interruptAnswered() {
  {
    std::lock_guard lock(answered_mu);
    answered = true;
  }
  answered_cv.notify_all();
}

}  // namespace tapeloom::platform
