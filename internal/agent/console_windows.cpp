#include "internal/agent/console.h"

namespace tapeloom::agent {

// A close request lets Windows Terminal end its tab and everything in it; without
// a window, taskkill ends the process tree. The session keeps the process handle
// open, so the process id cannot have been handed to another process meanwhile.
void ConsoleSession::KillTree() {
  if (launchedViaWT && killHwnd != 0) {
    screen::PostCloseMessage(killHwnd);
    return;
  }
  if (!Cmd || Cmd->pid() == 0) return;
  auto taskkill = platform::findProgram("taskkill");
  if (!taskkill) return;
  (void)platform::runWait(
      {.program = *taskkill, .args = {"/T", "/F", "/PID", std::to_string(Cmd->pid())}});
}

}  // namespace tapeloom::agent
