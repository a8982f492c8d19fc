#include "internal/agent/hooks.h"

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/agent/wrapper_script.h"

namespace tapeloom::agent {
namespace {

using Json = nlohmann::ordered_json;

// The commands print nothing: the agent hands what a SessionStart or
// UserPromptSubmit hook prints to the model, and reads JSON a hook prints as
// its decision.
struct Commands {
  std::string stop, failure, event;
};

Commands posixCommands(const HookFiles& f) {
  const std::string tmp = f.failure + ".tmp";
  return {
      .stop = "cat >/dev/null; echo done > " + shQuote(f.sentinel),
      // The run sees the file only once it is whole.
      .failure = "cat > " + shQuote(tmp) + " && mv -f " + shQuote(tmp) + " " + shQuote(f.failure),
      // One write per line, so that hooks running at once never mix their
      // lines; JSON keeps its meaning without its line breaks.
      .event = "line=\"$(date +%s%3N) $(tr -d '\\r\\n')\"; printf '%s\\n' \"$line\" >> " +
               shQuote(f.events),
  };
}

Commands powershellCommands(const HookFiles& f) {
  const std::string tmp = f.failure + ".tmp";
  // The agent writes UTF-8; Windows PowerShell reads standard input in the
  // console's code page unless told.
  const std::string utf8 = "[Console]::InputEncoding = [Text.Encoding]::UTF8; ";
  return {
      .stop = utf8 + "$null = [Console]::In.ReadToEnd(); [IO.File]::WriteAllText(" +
              psQuote(f.sentinel) + ", 'done')",
      .failure = utf8 + "[IO.File]::WriteAllText(" + psQuote(tmp) +
                 ", [Console]::In.ReadToEnd()); Move-Item -LiteralPath " + psQuote(tmp) +
                 " -Destination " + psQuote(f.failure) + " -Force",
      // AppendAllText lets only one writer at a time have the file on Windows
      // (FileShare.Read): a hook that finds it busy tries again, for up to 2 s,
      // rather than lose its line.
      .event = utf8 +
               "$line = [string][DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds() + ' ' + "
               "([Console]::In.ReadToEnd() -replace '[\\r\\n]', '') + [char]10; "
               "for ($i = 0; $i -lt 200; $i++) { try { [IO.File]::AppendAllText(" +
               psQuote(f.events) +
               ", $line); break } catch [IO.IOException] { Start-Sleep -Milliseconds 10 } }",
  };
}

}  // namespace

std::string agentSettings(std::string_view theme, const HookFiles* hooks, HookShell shell,
                          const std::vector<std::string>& allow) {
  // A path that is not UTF-8 (Linux allows one) must not throw here; it could
  // not be named to the agent's JSON reader anyway.
  const auto text = [](const Json& doc) {
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
  };
  Json settings = {{"theme", theme}};
  if (!allow.empty()) settings["permissions"] = {{"allow", allow}};
  if (hooks == nullptr) return text(settings);
  const HookFiles& files = *hooks;
  const Commands c = shell == HookShell::Posix ? posixCommands(files) : powershellCommands(files);
  const auto hook = [&](const std::string& command) {
    Json h = {{"type", "command"}, {"command", command}};
    if (shell == HookShell::PowerShell) h["shell"] = "powershell";
    return h;
  };
  // Stop and the prompt's submission take no matcher; "*" is every tool.
  const auto plain = [&](const std::string& command) {
    return Json::array({{{"hooks", Json::array({hook(command)})}}});
  };
  const auto everyTool = [&](const std::string& command) {
    return Json::array({{{"matcher", "*"}, {"hooks", Json::array({hook(command)})}}});
  };
  // A folder's or the user's own "disableAllHooks" would silence the run's
  // hooks, and the run could then end only at its deadline; the run's
  // settings file outranks both.
  settings["disableAllHooks"] = false;
  settings["hooks"] = {{"Stop", plain(c.stop)},
                       {"StopFailure", plain(c.failure)},
                       {"UserPromptSubmit", plain(c.event)},
                       {"PreToolUse", everyTool(c.event)},
                       {"PostToolUse", everyTool(c.event)}};
  settings["prefersReducedMotion"] = true;
  settings["spinnerTipsEnabled"] = false;
  return text(settings);
}

std::string agentErrorMessage(std::string_view failure_input) {
  // The agent's own format: read what is there, expect nothing.
  try {
    const Json doc = Json::parse(failure_input, nullptr, false);
    if (doc.is_object()) {
      for (const char* key : {"last_assistant_message", "error"}) {
        const auto it = doc.find(key);
        if (it == doc.end()) continue;
        if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
        if (it->is_object() || it->is_array()) {
          return it->dump(-1, ' ', false, Json::error_handler_t::replace);
        }
      }
    }
  } catch (const std::exception&) {
    // what cannot be read says nothing
  }
  return "the agent stopped on an error it did not describe";
}

std::string newSessionId() {
  std::random_device random;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const unsigned v = random();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace tapeloom::agent
