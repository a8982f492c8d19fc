#include <algorithm>

#include "internal/agent/workspace.h"

namespace tapeloom::agent {

// The agent looks folders up by the path as it sees it; a folder given with
// forward slashes is trusted under both spellings.
std::vector<std::string> trustKeys(const std::string& cwd) {
  std::string backslashed = cwd, slashed = cwd;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  // The agent's own Windows program looks its folder up with forward slashes.
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> keys = {cwd};
  for (const std::string& k : {backslashed, slashed}) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  return keys;
}

const platform::CommandShell kCommandShell = platform::CommandShell::PowerShell;

tapeloom::Expected<platform::Command> shellCommand(const std::string& command) {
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
