/*
 * Gives the workspace code its POSIX answers: folder keys, command shell and cache folder.
 */
#include "internal/agent/workspace.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {

std::vector<std::string> trustKeys(const std::string& cwd) {
  return {cwd};
}

const platform::CommandShell kCommandShell = platform::CommandShell::Sh;

tapeloom::Expected<platform::Command> shellCommand(const std::string& command) {
  auto sh = platform::findProgram("sh");
  if (!sh) return std::unexpected(std::move(sh.error()));
  // The command stays one argument, so sh alone splits and expands it.
  return platform::Command{.program = *sh, .args = {"-c", command}};
}

std::string userCacheDir() {
  // An empty or relative XDG_CACHE_HOME is ignored in favour of .cache in the home folder.
  if (auto xdg = platform::lookupEnv("XDG_CACHE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return *xdg;
  auto home = platform::homeDir();
  return home ? platform::pathJoin({*home, ".cache"}) : "";
}

}  // namespace tapeloom::agent
