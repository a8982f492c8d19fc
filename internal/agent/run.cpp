#include "internal/agent/run.h"

#include "internal/platform/stdio.h"

namespace tapeloom::agent {

json::Value toJson(const Result& r) {
  std::vector<json::Member> members;
  members.emplace_back("output", r.output);
  if (!r.social_output.empty()) members.emplace_back("social_output", r.social_output);
  members.emplace_back("duration_ms", r.duration_ms);
  members.emplace_back("exit_reason", r.exit_reason);
  return json::Value::record(std::move(members));
}

tapeloom::Result<Result> Run(Scenario&) {
  return fail("recording is not available in this build yet");
}

void progress(std::string_view message) {
  std::string line = json::encode(json::Value::map({{"event", "progress"}, {"message", message}}));
  line += '\n';
  platform::writeStderr(line);
}

}  // namespace tapeloom::agent
