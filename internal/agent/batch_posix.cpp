#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agent/batch.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"

namespace tapeloom::agent {

std::int64_t defaultJobs() {
  return std::max<std::int64_t>(1, std::thread::hardware_concurrency());
}
std::int64_t maxJobs() {
  return 0;
}

struct ChildRuns::State {
  std::string self;
  std::mutex mu;
  bool stopping = false;                      // guarded by mu
  std::map<int, platform::Process*> running;  // guarded by mu
  int next_id = 0;                            // guarded by mu
};

ChildRuns::ChildRuns(bool private_display) : s_(std::make_shared<State>()) {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  s_->self = self;
  // Without a display to share, every run starts one of its own, and no run
  // sees another's windows. The batch itself shows nothing.
  if (private_display) platform::unsetEnv("DISPLAY");
}

ChildRuns::~ChildRuns() = default;

RunAnswer ChildRuns::Record(const std::string& scenario,
                            const std::function<void(std::string_view)>& line) {
  // A session of its own: Ctrl+C at the terminal reaches the batch alone,
  // which asks each run once (a second request would end a run at once), by
  // SIGTERM, the request of a program rather than of a person at its
  // terminal. The run winds down when the batch dies, whatever kills it.
  auto child = platform::Process::start(
      {.program = s_->self,
       .args = {"agent", scenario},
       .out = platform::Stdio::Collect,
       .err = platform::Stdio::ParentStderrLines,
       .new_session = true,
       .parent_death_signal = SIGTERM,
       .parent_death_once = true,
       .err_observer = [&](std::string_view l) { line(tagProgress(l, scenario)); },
       .err_observer_only = true});
  if (!child) return answerOfChild(scenario, "", std::unexpected(std::move(child.error())));
  int id = 0;
  {
    std::lock_guard lock(s_->mu);
    id = s_->next_id++;
    s_->running[id] = &*child;
    if (s_->stopping) child->terminate();
  }
  auto out = child->readOutput();
  const Status exit = child->wait();
  {
    std::lock_guard lock(s_->mu);
    s_->running.erase(id);
  }
  return answerOfChild(scenario, out ? *out : "", exit);
}

void ChildRuns::Stop() {
  std::lock_guard lock(s_->mu);
  if (s_->stopping) return;
  s_->stopping = true;
  for (auto& [id, p] : s_->running) p->terminate();
}

}  // namespace tapeloom::agent
