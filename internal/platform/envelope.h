#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

// A command's answer on standard output: one JSON object, "ok" with the result
// or the error. The front end writes its own; batch writes one for each run
// that could not answer for itself, and carries the error of an interrupted
// batch in the same form.
namespace tapeloom::envelope {

// The command line or a scenario is at fault.
inline constexpr std::string_view kBadArgs = "bad-args";
// The work itself failed.
inline constexpr std::string_view kRuntime = "runtime";

struct Fault {
  std::string_view kind;
  std::string_view message;
  std::string_view hint;  // "" where there is none
};

// {"ok":true,"result":…}, without the line feed.
std::string success(const json::Value& result);

// {"error":{"hint":…,"kind":…,"message":…},"ok":false}, without the line
// feed; a command that failed with something still to show has "result" after
// "ok".
std::string failure(const Fault& fault, const std::optional<json::Value>& result = std::nullopt);

// The value of "error".
json::Value errorValue(const Fault& fault);

// One progress event on standard error, {"event":"progress","message":…},
// written whole in one write; safe from any thread.
void progress(std::string_view message);

}  // namespace tapeloom::envelope
