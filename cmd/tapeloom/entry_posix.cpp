#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tapeloom/main.h"
#include "internal/platform/stdio.h"

int main(int argc, char** argv) {
  tapeloom::platform::prepareStdio();
  // At once: a recording may leave window-placement tasks or an exit waiter
  // behind, which must not meet a process that is tearing itself down.
  std::_Exit(tapeloom::run(std::vector<std::string>(argv, argv + argc)));
}
