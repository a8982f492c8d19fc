#include "internal/agent/console.h"
#include "internal/agent/progress.h"

namespace tapeloom::agent {

const std::string_view kTerminalClass = "CASCADIA_HOSTING_WINDOW_CLASS";

tapeloom::Result<std::unique_ptr<ConsoleSession>> LaunchClaudeInConsole(const Scenario& s,
                                                                        const std::string& sentinel,
                                                                        std::int64_t x,
                                                                        std::int64_t y) {
  auto claude = platform::findProgram("claude");
  if (!claude) return fail("locate claude.exe", std::move(claude.error()));
  if (x != 0 || y != 0) {
    auto wt = platform::findProgram("wt");
    auto powershell = platform::findProgram("powershell");
    if (!wt) {
      progress("wt.exe not found (" + wt.error().message() +
               ") \u2014 falling back to CREATE_NEW_CONSOLE");
    } else if (!powershell) {
      progress("powershell.exe not found (" + powershell.error().message() +
               ") \u2014 falling back to CREATE_NEW_CONSOLE");
    } else {
      return launchViaWT(s, sentinel, *claude, *wt, *powershell, x, y);
    }
  }
  return launchViaCreateNewConsole(s, sentinel, *claude);
}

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
