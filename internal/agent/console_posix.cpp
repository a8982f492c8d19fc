#include "internal/agent/console.h"

namespace tapeloom::agent {

void ConsoleSession::KillTree() {
  if (Cmd) Cmd->kill();
}

}  // namespace tapeloom::agent
