#include "internal/platform/process.h"

#include <mutex>

#include "internal/platform/fs.h"
#include "internal/platform/stdio.h"

namespace tapeloom::platform {

namespace {

// The number rides in the error's code so that a caller can read it back
// without parsing the message.
class ExitStatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "exit status"; }
  std::string message(int status) const override { return "exit status " + std::to_string(status); }
};

const std::error_category& exitStatusCategory() {
  static const ExitStatusCategory category;
  return category;
}

}  // namespace

Error exitStatusError(std::int64_t status) {
  // Windows' exit codes are 32-bit; one above INT_MAX (an NTSTATUS such as
  // 0xC0000005) reads back negative, as PowerShell's $LASTEXITCODE shows it.
  return Error(
      "exit status " + std::to_string(status),
      std::error_code(static_cast<int>(static_cast<std::uint32_t>(status)), exitStatusCategory()));
}

std::optional<std::int64_t> exitStatusOf(const Status& outcome) {
  if (outcome) return 0;
  const std::error_code code = outcome.error().code();
  if (code.category() != exitStatusCategory()) return std::nullopt;
  return code.value();
}

Expected<std::string> findCompanion(std::string_view name) {
  const std::string self = thisProgram();
  // An empty path's folder would be the current one.
  if (self.empty()) return fail("this program's own path is not known");
  return findProgram(pathJoin({dirName(self), name}));
}

Status checkArguments(const Command& cmd) {
  // Both platforms end an argument at a NUL (Windows even the whole command
  // line), so what follows it would be dropped without a word.
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    if (cmd.args[i].find('\0') != std::string::npos) {
      return fail("argument " + std::to_string(i + 1) + " holds a NUL character");
    }
  }
  if (cmd.program.find('\0') != std::string::npos) {
    return fail("the program path holds a NUL character");
  }
  return {};
}

namespace {

std::mutex child_log_mu;
std::string child_log_path;  // guarded by child_log_mu; "" while none lives

}  // namespace

ChildLog::ChildLog(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(child_log_mu);
  child_log_path = path_;
}

ChildLog::~ChildLog() {
  std::lock_guard lock(child_log_mu);
  if (child_log_path == path_) child_log_path.clear();
}

void passChildLine(std::string_view line) {
  {
    // Lines of several children at once each land whole.
    std::lock_guard lock(child_log_mu);
    if (!child_log_path.empty() && appendFile(child_log_path, line)) return;
  }
  writeStderr(line);
}

void LineSplitter::feed(std::string_view text, const std::function<void(std::string_view)>& out) {
  for (char c : text) {
    if (c == '\n' && after_cr_) {
      after_cr_ = false;  // the second half of a CR LF
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      pending_ += '\n';
      out(pending_);
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& out) {
  if (pending_.empty()) return;
  pending_ += '\n';
  out(pending_);
  pending_.clear();
}

std::optional<Status> Process::waitFor(std::chrono::milliseconds timeout) {
  if (!s_) return fail("no process");
  if (!exitsWithin(timeout)) return std::nullopt;
  return wait();
}

void Process::interrupt() {
  send(StopAsk::Interrupt, StopScope::Child);
}

void Process::terminate() {
  send(StopAsk::Terminate, StopScope::Child);
}

void Process::kill() {
  send(StopAsk::Kill, StopScope::Child);
}

Stopped Process::stop(const std::vector<StopStep>& steps, StopScope scope) {
  if (!s_) return {.outcome = fail("no process")};
  Stopped stopped;
  bool ended = false;
  for (const StopStep& step : steps) {
    if (step.ask == StopAsk::Input) {
      // A child that already ended has closed its end; the write may fail, the wait tells.
      (void)writeInput(step.input);
      closeInput();
    } else {
      send(step.ask, scope);
    }
    ended = exitsWithin(step.wait);
    if (ended) break;
    stopped.escalated = true;
  }
  stopped.escalated = stopped.escalated || !ended;
  // What outlasted every step is killed, and so is whatever an ended group
  // leader has left behind in its group.
  if (!ended || scope == StopScope::Group) send(StopAsk::Kill, scope);
  stopped.outcome = wait();
  return stopped;
}

void Process::terminateGroup(std::chrono::milliseconds grace) {
  (void)stop({{.ask = StopAsk::Terminate, .wait = grace}}, StopScope::Group);
}

Expected<std::string> runCollect(Command cmd) {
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
