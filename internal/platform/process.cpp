#include "internal/platform/process.h"

namespace tapeloom::platform {

Error exitStatusError(std::int64_t status) {
  return Error("exit status " + std::to_string(status));
}

Result<std::string> runCollect(Command cmd) {
  cmd.out = Stdio::Collect;
  auto p = Process::start(cmd);
  if (!p) return std::unexpected(std::move(p.error()));
  auto out = p->readOutput();
  auto st = p->wait();
  if (!st) return std::unexpected(std::move(st.error()));
  if (!out) return std::unexpected(std::move(out.error()));
  return out;
}

Status runWait(const Command& cmd) {
  auto p = Process::start(cmd);
  if (!p) return std::unexpected(std::move(p.error()));
  return p->wait();
}

}  // namespace tapeloom::platform
