#include "internal/platform/envelope.h"

#include "internal/platform/stdio.h"

namespace tapeloom::envelope {

json::Value errorValue(const Fault& fault) {
  return json::Value::map({{"kind", fault.kind}, {"message", fault.message}, {"hint", fault.hint}});
}

std::string success(const json::Value& result) {
  return json::encode(json::Value::map({{"ok", true}, {"result", result}}));
}

std::string failure(const Fault& fault, const std::optional<json::Value>& result) {
  std::vector<json::Member> members = {{"ok", false}, {"error", errorValue(fault)}};
  if (result) members.emplace_back("result", *result);
  return json::encode(json::Value::map(std::move(members)));
}

void progress(std::string_view message) {
  std::string line = json::encode(json::Value::map({{"event", "progress"}, {"message", message}}));
  line += '\n';
  platform::writeStderr(line);
}

}  // namespace tapeloom::envelope
