#include "internal/agent/console.h"

#include <algorithm>
#include <charconv>
#include <csignal>

#include "internal/agent/progress.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/fs.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {

std::vector<std::string> agentFlags(const Scenario& s) {
  std::vector<std::string> flags = {"--permission-mode", s.permission_mode, "--name",
                                    "tapeloom-agent"};
  if (!s.model.empty()) {
    flags.insert(flags.end(), {"--model", s.model});
  }
  if (!s.mcp_config.empty()) {
    std::string path = s.mcp_config;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    flags.insert(flags.end(), {"--strict-mcp-config", "--mcp-config", path});
  }
  if (!s.allowed_tools.empty()) {
    std::string tools;
    for (const std::string& t : s.allowed_tools) tools += (tools.empty() ? "" : ",") + t;
    flags.insert(flags.end(), {"--allowedTools", tools});
  }
  return flags;
}

std::vector<std::string> agentArguments(const Scenario& s) {
  // The agent's option parser takes a first argument that starts with "-" (a
  // prompt that opens with a Markdown bullet) for an option; after "--" it
  // takes everything as the prompt.
  std::vector<std::string> args = agentFlags(s);
  args.insert(args.end(), {"--", s.prompt});
  return args;
}

std::optional<std::string> npmShimTarget(std::string_view shim) {
  constexpr std::string_view kSpace = " \t";
  while (!shim.empty()) {
    const std::size_t end = std::min(shim.find('\n'), shim.size());
    std::string_view line = shim.substr(0, end);
    shim.remove_prefix(std::min(end + 1, shim.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
    std::string_view rest;
    for (std::string_view prefix : {"\"%dp0%\\", "\"%~dp0\\"}) {
      if (line.starts_with(prefix)) rest = line.substr(prefix.size());
    }
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) continue;
    const std::string_view target = rest.substr(0, quote);
    std::string_view args = rest.substr(quote + 1);
    args.remove_prefix(std::min(args.find_first_not_of(kSpace), args.size()));
    while (!args.empty() && kSpace.find(args.back()) != std::string_view::npos)
      args.remove_suffix(1);
    std::string lower(target);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Only a plain path to a program, with every argument passed on as given.
    if (args != "%*" || !lower.ends_with(".exe") ||
        target.find_first_of("%!^&|<>") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(target);
  }
  return std::nullopt;
}

tapeloom::Result<std::string> findAgent() {
  auto claude = platform::findProgram("claude");
  if (!claude || !platform::isBatchFile(*claude)) return claude;
  const auto text = platform::readFile(*claude);
  if (const auto target = text ? npmShimTarget(*text) : std::nullopt) {
    const std::string program = platform::pathJoin({platform::dirName(*claude), *target});
    if (const auto st = platform::statPath(program); st && st->is_regular) return program;
  }
  return fail(*claude +
              " is a batch file, through which no prompt with line breaks reaches the agent; "
              "install the agent's native program (claude.exe) and put it on PATH");
}

Status CheckAgentCommandLine(const Scenario& s) {
  if (!platform::findProgram("claude")) return {};  // the launch says so
  auto claude = findAgent();
  if (!claude) return std::unexpected(std::move(claude.error()));
  return checkPromptFits(s, *claude);
}

namespace {

// PowerShell reads the typographic single quotes U+2018 to U+201B as ' too, in
// quoted strings and at the end of a here-string.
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

std::string wrapperScript(const Scenario& s, const std::string& claude) {
  std::string args;
  for (const std::string& f : agentFlags(s)) args += psQuote(f) + " ";
  // A here-string ends at a line that starts with '@, and what followed would
  // run as PowerShell code; a space in front keeps such a prompt line inside it.
  // PowerShell's tokenizer starts a line after CR, LF and CR LF alike, and the
  // first line is a line like the others.
  const auto closesHereString = [&](std::size_t at) {
    const std::size_t n = at < s.prompt.size() ? singleQuoteAt(s.prompt, at) : 0;
    return n > 0 && at + n < s.prompt.size() && s.prompt[at + n] == '@';
  };
  std::string prompt = closesHereString(0) ? " " : "";
  for (std::size_t i = 0; i < s.prompt.size(); ++i) {
    prompt += s.prompt[i];
    const bool line_end =
        s.prompt[i] == '\n' ||
        (s.prompt[i] == '\r' && (i + 1 == s.prompt.size() || s.prompt[i + 1] != '\n'));
    if (line_end && closesHereString(i + 1)) prompt += ' ';
  }
  // The PowerShell records its id before anything else, so that a wind-down
  // without the terminal's window can end it however early it comes.
  const std::string record = "Set-Content -LiteralPath " +
                             psQuote(platform::pathJoin({s.cwd, kLaunchPidName})) +
                             " -Value $PID\n";
  // -LiteralPath: Set-Location reads [ ] * ? in a plain path as a pattern. A
  // folder it cannot enter ends the script, or the agent would start elsewhere.
  const std::string location =
      "Set-Location -LiteralPath " + psQuote(s.cwd) + " -ErrorAction Stop\n";
  // Windows PowerShell 5.1 hands an argument to a native program in double
  // quotes without escaping what is inside, so the prompt is escaped here by the
  // rules CommandLineToArgvW reverses: backslashes before a quote and at the
  // very end are doubled, and the quote gets one more. '--' is quoted, or
  // PowerShell would take it for its own end-of-parameters mark.
  // The agent starts once the capture runs (or after 30 s without it).
  const std::string gate = "for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath " +
                           psQuote(platform::pathJoin({s.cwd, kGoName})) +
                           "); $i++) { Start-Sleep -Milliseconds 100 }\n";
  return record + location + "$prompt = @'\n" + prompt + "\n'@\n" +
         "$escapedPrompt = $prompt -replace '(\\\\*)\"', '$1$1\\\"' -replace '(\\\\+)\\z', "
         "'$1$1'\n" +
         gate + "& " + psQuote(claude) + " " + args + "'--' $escapedPrompt\n";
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

std::string shellScript(const Scenario& s, const std::string& claude) {
  // The here-document ends at a line equal to its delimiter: pick one that no
  // line of the prompt is.
  std::string delimiter = "TAPELOOM_PROMPT";
  for (int n = 1;; ++n) {
    const bool clash = ("\n" + s.prompt + "\n").find("\n" + delimiter + "\n") != std::string::npos;
    if (!clash) break;
    delimiter = "TAPELOOM_PROMPT_" + std::to_string(n);
  }
  std::string args;
  for (const std::string& f : agentFlags(s)) args += " " + shQuote(f);
  // The agent starts once the capture runs (or after 30 s without it).
  const std::string gate = "i=0; while [ \"$i\" -lt 300 ] && [ ! -e " +
                           shQuote(platform::pathJoin({s.cwd, kGoName})) +
                           " ]; do sleep 0.1; i=$((i + 1)); done\n";
  return "cd " + shQuote(s.cwd) + " || exit 1\n" + "prompt=$(cat <<'" + delimiter + "'\n" +
         s.prompt + "\n" + delimiter + "\n)\n" + gate + "exec " + shQuote(claude) + args +
         " -- \"$prompt\"\n";
}

tapeloom::Result<std::unique_ptr<ConsoleSession>> launchViaXterm(const Scenario& s,
                                                                 const std::string& sentinel,
                                                                 const std::string& claude,
                                                                 const std::string& xterm,
                                                                 std::int64_t x, std::int64_t y) {
  const std::string script = platform::pathJoin({s.cwd, kShellScriptName});
  if (auto st = platform::writeFile(script, shellScript(s, claude)); !st) {
    return fail("write shell wrapper", std::move(st.error()));
  }
  // Its own session, so that ending the console reaches the agent too.
  auto child = platform::Process::start(
      {.program = xterm,
       .args = {"-geometry", "+" + std::to_string(x) + "+" + std::to_string(y), "-e", "sh", script},
       .dir = s.cwd,
       .new_session = true,
       // Should tapeloom die, the terminal closes and takes the agent with it.
       .parent_death_signal = SIGTERM});
  if (!child) {
    (void)platform::removeFile(script);
    return fail("start xterm console", std::move(child.error()));
  }
  auto session = std::make_unique<ConsoleSession>(
      std::make_shared<platform::Process>(std::move(*child)), sentinel, false, script);
  session->goPath = platform::pathJoin({s.cwd, kGoName});
  return session;
}

Status ConsoleSession::Wait() {
  if (!Cmd) return fail("no process was started");
  return Cmd->wait();
}

void ConsoleSession::Cleanup() {
  cleaned_ = true;
  KillTree();
  if (!SentinelPath.empty()) (void)platform::removeFile(SentinelPath);
  if (!ps1Path.empty()) (void)platform::removeFile(ps1Path);
  if (!launchPidPath.empty()) (void)platform::removeFile(launchPidPath);
  if (!goPath.empty()) (void)platform::removeFile(goPath);
}

Status ConsoleSession::Go() {
  if (goPath.empty()) return {};
  return platform::writeFile(goPath, "");
}

tapeloom::Result<std::unique_ptr<ConsoleSession>> launchViaWT(
    const Scenario& s, const std::string& sentinel, const std::string& claude,
    const std::string& wt, const std::string& powershell, std::int64_t x, std::int64_t y) {
  const std::string script = platform::pathJoin({s.cwd, kWrapperScriptName});
  // A record left by an earlier run would name a process that is not ours.
  const std::string pid_file = platform::pathJoin({s.cwd, kLaunchPidName});
  (void)platform::removeFile(pid_file);
  if (auto st = platform::writeFile(script, "\xEF\xBB\xBF" + wrapperScript(s, claude)); !st) {
    return fail("write PS1 wrapper", std::move(st.error()));
  }
  auto child = platform::Process::start(
      {.program = wt,
       // -ExecutionPolicy Bypass, for this process only: the default policy of a
       // client Windows (Restricted) refuses to run any script file.
       .args = {"-w", "new", "--pos", std::to_string(x) + "," + std::to_string(y), "--",
                wtEscape(powershell), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                wtEscape(script)},
       .dir = s.cwd});
  if (!child) {
    (void)platform::removeFile(script);
    return fail("start wt console", std::move(child.error()));
  }
  auto session = std::make_unique<ConsoleSession>(
      std::make_shared<platform::Process>(std::move(*child)), sentinel, true, script);
  session->launchPidPath = pid_file;
  session->goPath = platform::pathJoin({s.cwd, kGoName});
  return session;
}

tapeloom::Result<std::unique_ptr<ConsoleSession>> launchViaCreateNewConsole(
    const Scenario& s, const std::string& sentinel, const std::string& claude) {
  auto child = platform::Process::start(
      {.program = claude, .args = agentArguments(s), .dir = s.cwd, .new_console = true});
  if (!child) return fail("start claude console", std::move(child.error()));
  return std::make_unique<ConsoleSession>(std::make_shared<platform::Process>(std::move(*child)),
                                          sentinel, false, "");
}

}  // namespace tapeloom::agent
