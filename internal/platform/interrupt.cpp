#include "internal/platform/interrupt.h"

#include <mutex>
#include <vector>

#include "internal/platform/process.h"

namespace tapeloom::platform {
namespace {

struct Callback {
  std::function<void()> f;
};

std::mutex mu;
std::string first;  // guarded by mu
std::vector<std::weak_ptr<Callback>> callbacks;

}  // namespace

std::string interruptedBy() {
  std::lock_guard lock(mu);
  return first;
}

Error interruptionError(std::string_view by) {
  return Error("interrupted by " + std::string(by));
}

InterruptWatch onInterrupt(std::function<void()> f) {
  auto cb = std::make_shared<Callback>(Callback{std::move(f)});
  {
    std::lock_guard lock(mu);
    if (first.empty()) {
      std::erase_if(callbacks, [](const auto& c) { return c.expired(); });
      callbacks.push_back(cb);
      return InterruptWatch(cb);
    }
  }
  cb->f();
  return InterruptWatch(cb);
}

void deliverInterrupt(const std::string& name) {
  std::vector<std::shared_ptr<Callback>> due;
  {
    std::lock_guard lock(mu);
    if (!first.empty()) {
      // Asked again while winding down: whatever still runs is ended now.
      killAllChildren();
      return;
    }
    first = name;
    for (const auto& c : callbacks) {
      if (auto cb = c.lock()) due.push_back(std::move(cb));
    }
  }
  for (const auto& cb : due) cb->f();
}

}  // namespace tapeloom::platform
