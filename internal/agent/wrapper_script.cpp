#include "internal/agent/wrapper_script.h"

#include <charconv>

#include "internal/platform/fs.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {

std::vector<std::string> agentFlags(const AgentStart& start) {
  std::vector<std::string> flags = {"--permission-mode", start.permission_mode, "--name",
                                    "tapeloom-agent"};
  if (start.verbose) flags.push_back("--verbose");
  if (!start.session_id.empty()) flags.insert(flags.end(), {"--session-id", start.session_id});
  if (!start.settings.empty()) flags.insert(flags.end(), {"--settings", start.settings});
  if (!start.model.empty()) {
    flags.insert(flags.end(), {"--model", start.model});
  }
  if (!start.mcp_config.empty()) {
    std::string path = start.mcp_config;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    flags.insert(flags.end(), {"--strict-mcp-config", "--mcp-config", path});
  }
  if (!start.allowed_tools.empty()) {
    std::string tools;
    for (const std::string& t : start.allowed_tools) tools += (tools.empty() ? "" : ",") + t;
    flags.insert(flags.end(), {"--allowedTools", tools});
  }
  return flags;
}

std::vector<std::pair<std::string, std::string>> agentEnvironment(const AgentStart& start) {
  // FORCE_COLOR as well: with CI set (a recording made by a build job) the
  // agent's colour detection stops before it reads COLORTERM and draws in no
  // colour at all, though the terminal it is drawing in is ours.
  std::vector<std::pair<std::string, std::string>> env = {{"COLORTERM", "truecolor"},
                                                          {"FORCE_COLOR", "3"}};
  if (start.hide_account) env.emplace_back("IS_DEMO", "1");
  return env;
}

std::vector<std::string> agentArguments(const AgentStart& start) {
  // The agent's option parser takes a first argument that starts with "-" (a
  // prompt that opens with a Markdown bullet) for an option; after "--" it
  // takes everything as the prompt.
  std::vector<std::string> args = agentFlags(start);
  if (!start.typed_prompt) args.insert(args.end(), {"--", start.prompt});
  return args;
}

std::vector<std::string> launchArguments(const AgentStart& start, const std::string& claude) {
  std::vector<std::string> args = {"launch", platform::pathJoin({start.cwd, kGoName}), claude};
  const std::vector<std::string> agent = agentArguments(start);
  args.insert(args.end(), agent.begin(), agent.end());
  return args;
}

namespace {

// PowerShell reads the typographic single quotes U+2018 to U+201B as ' too.
std::size_t singleQuoteAt(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + 2]);
    if (b >= 0x98 && b <= 0x9B) return 3;
  }
  return 0;
}

}  // namespace

std::string psQuote(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size();) {
    if (const std::size_t n = singleQuoteAt(value, i)) {
      out.append(value.substr(i, n)).append(value.substr(i, n));  // doubled: one literal quote
      i += n;
    } else {
      out += value[i++];
    }
  }
  return out + "'";
}

std::string wrapperScript(const AgentStart& start, const std::string& claude) {
  std::string args;
  for (const std::string& f : agentFlags(start)) args += psQuote(f) + " ";
  // The PowerShell records its id before anything else, so that a wind-down
  // without the terminal's window can end it however early it comes.
  const std::string record = "Set-Content -LiteralPath " +
                             psQuote(platform::pathJoin({start.cwd, kLaunchPidName})) +
                             " -Value $PID\n";
  // -LiteralPath: Set-Location reads [ ] * ? in a plain path as a pattern. A
  // folder it cannot enter ends the script, or the agent would start elsewhere.
  const std::string location =
      "Set-Location -LiteralPath " + psQuote(start.cwd) + " -ErrorAction Stop\n";
  // Windows Terminal's tab inherits nothing of ours: the script sets what the
  // agent's environment says.
  std::string environment;
  for (const auto& [name, value] : agentEnvironment(start)) {
    environment += "$env:" + name + " = " + psQuote(value) + "\n";
  }
  // The agent starts once the capture runs (or after 30 s without it).
  const std::string gate = "for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath " +
                           psQuote(platform::pathJoin({start.cwd, kGoName})) +
                           "); $i++) { Start-Sleep -Milliseconds 100 }\n";
  // A single-quoted string, which may span lines, holds the prompt as written:
  // PowerShell reads nothing in it but the quotes, which psQuote doubles. (A
  // here-string ends at any line that starts with '@, and what follows runs as
  // code.)
  const std::string prompt = "$prompt = " + psQuote(start.prompt) + "\n";
  // The agent must get the prompt as written, whichever PowerShell runs the
  // script. Windows PowerShell 5.1 and the Legacy mode of PowerShell 7 put an
  // argument in double quotes without escaping what is inside, so the prompt is
  // escaped here by the rules CommandLineToArgvW reverses: backslashes before a
  // quote are doubled and the quote gets one more. The Standard and Windows modes
  // (the default of 7.3 and later) escape it themselves, and would pass our
  // backslashes on; the agent is an .exe, for which Windows mode never falls back
  // to Legacy. Backslashes at the end come before the closing quote, which is
  // there only when the prompt holds white space; 5.1 leaves them as they are,
  // PowerShell 6 and later escape them itself.
  const std::string escape =
      "$escapedPrompt = $prompt\n"
      "if ($PSNativeCommandArgumentPassing -notin 'Standard', 'Windows') { $escapedPrompt = "
      "$prompt -replace '(\\\\*)\"', '$1$1\\\"' }\n"
      "if ($PSVersionTable.PSEdition -ne 'Core' -and $prompt -match '\\s') { $escapedPrompt = "
      "$escapedPrompt -replace '(\\\\+)\\z', '$1$1' }\n";
  // '--' is quoted, or PowerShell would take it for its own end-of-parameters mark.
  if (start.typed_prompt) {
    args.pop_back();
    return "\xEF\xBB\xBF" + record + location + environment + gate + "& " + psQuote(claude) + " " +
           args + "\n";
  }
  return "\xEF\xBB\xBF" + record + location + environment + prompt + escape + gate + "& " +
         psQuote(claude) + " " + args + "'--' $escapedPrompt\n";
}

std::optional<std::uint32_t> parseLaunchPid(std::string_view bytes) {
  std::string utf8;
  if (bytes.starts_with("\xFF\xFE")) {
    std::u16string units;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    utf8 = text::fromUtf16(units);
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    utf8 = bytes;
  }
  const std::string_view digits = text::trimSpace(utf8);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

std::string wtEscape(std::string_view arg) {
  std::string out;
  for (char c : arg) {
    if (c == ';') out += '\\';
    out += c;
  }
  return out;
}

std::string_view wtColorScheme(std::string_view theme) {
  // Campbell is the terminal's default scheme, light grey on near black.
  return theme == "light" ? "One Half Light" : "Campbell";
}

std::vector<std::string> wtArguments(const TerminalConfig& t, std::int64_t x, std::int64_t y,
                                     const std::vector<std::string>& command) {
  // wt [options] [command]: the window's options come before the command,
  // new-tab's own after it; "--" ends them, so that nothing of the command
  // line is read as an option of wt's.
  std::vector<std::string> args{"-w", "new", "--pos", std::to_string(x) + "," + std::to_string(y)};
  if (t.columns || t.rows) {
    constexpr std::int64_t kInitialCols = 120, kInitialRows = 30;
    args.insert(args.end(), {"--size", std::to_string(t.columns.value_or(kInitialCols)) + "," +
                                           std::to_string(t.rows.value_or(kInitialRows))});
  }
  args.insert(args.end(), {"new-tab", "--colorScheme", std::string(wtColorScheme(t.theme)), "--"});
  for (const std::string& arg : command) args.push_back(wtEscape(arg));
  return args;
}

std::string shQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shellScript(const AgentStart& start, const std::string& claude) {
  // The here-document ends at a line equal to its delimiter: pick one that no
  // line of the prompt is.
  std::string delimiter = "TAPELOOM_PROMPT";
  for (int n = 1;; ++n) {
    const bool clash =
        ("\n" + start.prompt + "\n").find("\n" + delimiter + "\n") != std::string::npos;
    if (!clash) break;
    delimiter = "TAPELOOM_PROMPT_" + std::to_string(n);
  }
  std::string args;
  for (const std::string& f : agentFlags(start)) args += " " + shQuote(f);
  // The agent starts once the capture runs (or after 30 s without it).
  const std::string gate = "i=0; while [ \"$i\" -lt 300 ] && [ ! -e " +
                           shQuote(platform::pathJoin({start.cwd, kGoName})) +
                           " ]; do sleep 0.1; i=$((i + 1)); done\n";
  // xterm drops COLORTERM from the environment it passes on: the script sets
  // what the agent's environment says.
  std::string environment = "export";
  for (const auto& [name, value] : agentEnvironment(start)) {
    environment += " " + name + "=" + shQuote(value);
  }
  const std::string prompt = start.typed_prompt ? ""
                                                : "prompt=$(cat <<'" + delimiter + "'\n" +
                                                      start.prompt + "\n" + delimiter + "\n)\n";
  const std::string head =
      "cd " + shQuote(start.cwd) + " || exit 1\n" + environment + "\n" + prompt + gate;
  const std::string agent = shQuote(claude) + args + (start.typed_prompt ? "" : " -- \"$prompt\"");
  if (start.exit_status.empty() || start.error_output.empty()) return head + "exec " + agent + "\n";
  // xterm keeps the agent's exit status to itself, and closes with whatever
  // the agent said last: the script records both in the run's folder (the
  // agent's standard error through tee, still on screen; its standard output
  // stays the terminal, fd 3), and keeps the terminal open a moment so that
  // the video shows the agent's last screen.
  return head + "exec 3>&1\n{ " + agent + " 2>&1 >&3 3>&-; echo \"$?\" >" +
         shQuote(start.exit_status) + "; } | tee " + shQuote(start.error_output) +
         " >&2\nexec 3>&-\nsleep " + std::to_string(kLastScreenSeconds) + "\n";
}

}  // namespace tapeloom::agent
