#include <pthread.h>

#include <csignal>
#include <thread>

#include "internal/platform/interrupt.h"

namespace tapeloom::platform {

void catchInterrupts() {
  // Blocked in every thread (they inherit the mask) and taken by one thread
  // that waits for them: the work happens outside any signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      deliverInterrupt(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    }
  }).detach();
}

void interruptAnswered() {}

}  // namespace tapeloom::platform
