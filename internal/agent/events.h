#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/copies/chapters.h"
#include "internal/platform/json.h"

// What the agent did during a recording, placed on the video: from the lines
// its hooks logged (completion: hook), else from its transcript; and the
// chapters made of it.
namespace tapeloom::agent {

// One step of the agent's.
struct Event {
  std::int64_t t_ms = 0;  // on the video: wall-clock time minus the first frame's
  std::string kind;       // "prompt", "tool" (a call starts) or "tool_done" (it returned)
  std::string tool;       // the tool's name; "" for a prompt
  std::string summary;    // one line: "Bash: npm test", "Write: src/app.ts", "Prompt: ..."
};

json::Value toJson(const std::vector<Event>& events);

// The hooks' log, one "<ms since the epoch> <the hook's input JSON>" a line,
// as events on a video whose first frame was taken at started_ms (ms since the
// epoch), in time order. Lines that cannot be read are passed over: the
// input is the agent's own and only partly documented. File paths inside cwd
// are given relative to it.
std::vector<Event> eventsFromHookLog(std::string_view log, std::int64_t started_ms,
                                     std::string_view cwd);

// The same from the agent's transcript (JSON lines, its own undocumented
// format, read for what is there): the prompts typed and the tool calls.
std::vector<Event> eventsFromTranscript(std::string_view transcript, std::int64_t started_ms,
                                        std::string_view cwd);

using copies::Chapter;

// One chapter per prompt and tool call, from its start to the next one's, the
// last to the video's end; what lies past the end is left out.
std::vector<Chapter> chaptersOf(const std::vector<Event>& events, std::int64_t length_ms);

// "2026-12-17T05:40:12.345Z" for a time in ms since the epoch, and back
// (any number of fraction digits, "Z" or an offset).
std::string rfc3339(std::int64_t ms_since_epoch);
std::optional<std::int64_t> parseRfc3339(std::string_view text);

}  // namespace tapeloom::agent
