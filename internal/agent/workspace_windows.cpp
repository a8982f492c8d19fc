#include "internal/agent/workspace.h"

namespace tapeloom::agent {

// The agent looks folders up by the path as it sees it; a folder given with
// forward slashes is trusted under both spellings.
std::vector<std::string> trustKeys(const std::string& cwd) {
  std::string backslashed = cwd;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  if (backslashed == cwd) return {cwd};
  return {cwd, backslashed};
}

tapeloom::Result<platform::Command> shellCommand(const std::string& command) {
  auto powershell = platform::findProgram("powershell");
  if (!powershell) return std::unexpected(std::move(powershell.error()));
  return platform::Command{.program = *powershell,
                           .args = {"-NoProfile", "-NonInteractive", "-Command", command}};
}

// Windows keeps its per-user cache in LOCALAPPDATA, which the caller has read already.
std::string userCacheDir() {
  return {};
}

}  // namespace tapeloom::agent
