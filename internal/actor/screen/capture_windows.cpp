#include "internal/actor/screen/screen.h"

namespace tapeloom::screen {

Result<std::vector<std::string>> Actor::buildFFmpegArgsErr(const std::string& output) const {
  return buildWindowsArgs(output);
}

}  // namespace tapeloom::screen
