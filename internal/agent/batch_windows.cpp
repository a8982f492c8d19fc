#include <windows.h>

#include "internal/agent/batch.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {

// One desktop: two runs would record each other's windows.
std::int64_t defaultJobs() {
  return 1;
}
std::int64_t maxJobs() {
  return 1;
}

struct ChildRuns::State {
  std::string self;
};

ChildRuns::ChildRuns(bool) : s_(std::make_shared<State>()) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  s_->self = text::fromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(self.data()), self.size()));
}

ChildRuns::~ChildRuns() = default;

RunAnswer ChildRuns::Record(const std::string& scenario,
                            const std::function<void(std::string_view)>& line) {
  auto child = platform::Process::start(
      {.program = s_->self,
       .args = {"agent", scenario},
       .out = platform::Stdio::Collect,
       .err = platform::Stdio::ParentStderrLines,
       .err_observer = [&](std::string_view l) { line(tagProgress(l, scenario)); },
       .err_observer_only = true});
  if (!child) return answerOfChild(scenario, "", std::unexpected(std::move(child.error())));
  auto out = child->readOutput();
  const Status exit = child->wait();
  return answerOfChild(scenario, out ? *out : "", exit);
}

// The run shares the batch's console, whose Ctrl+C, close, logoff and
// shutdown reach it as they reach the batch: it winds down by itself.
void ChildRuns::Stop() {}

}  // namespace tapeloom::agent
