#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/progress.h"
#include "internal/agent/scenario.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tapeloom::agent {

// The outcome of one recording, in the order of its JSON members.
struct Result {
  std::string output;
  std::string social_output;  // left out of the JSON when empty
  std::int64_t duration_ms = 0;
  std::string exit_reason;  // "agent_done", "deadline" or "agent_exited"
};

json::Value toJson(const Result& r);

// Performs one recording. It fills in s.cwd when empty and extends s.prompt.
tapeloom::Result<Result> Run(Scenario& s);

}  // namespace tapeloom::agent
