#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tapeloom/main.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/stdio.h"

int main(int argc, char** argv) {
  tapeloom::platform::prepareStdio();
  tapeloom::platform::catchInterrupts();
  // At once: a recording may leave window-placement tasks or an exit waiter
  // behind, which must not meet a process that is tearing itself down.
  const int status = tapeloom::run(std::vector<std::string>(argv, argv + argc));
  tapeloom::platform::interruptAnswered();
  std::_Exit(status);
}
