#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tapeloom/main.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/stdio.h"
#include "internal/platform/win32.h"

// The arguments arrive as UTF-16 so that any path, whatever the code page, comes
// through; inside, everything is UTF-8.
int wmain(int argc, wchar_t** argv) {
  tapeloom::platform::prepareStdio();
  tapeloom::platform::catchInterrupts();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(tapeloom::platform::win32::narrow(argv[i]));
  // At once: a recording may leave window-placement tasks or an exit waiter
  // behind, which must not meet a process that is tearing itself down.
  const int status = tapeloom::run(args);
  tapeloom::platform::interruptAnswered();
  std::_Exit(status);
}
