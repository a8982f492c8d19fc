#include "internal/agent/console.h"

#include <algorithm>
#include <cmath>

#include "internal/platform/cmdline.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {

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

std::string consoleTitle(const AgentStart& start) {
  if (start.session_id.empty()) return "";
  return "tapeloom agent " + start.session_id;
}

XtermScale xtermScale(std::int64_t monitor_w, std::int64_t monitor_h) {
  // 22 points (at X's 96 dpi) on 1920x1080: about 105 columns of DejaVu Sans
  // Mono and 30 rows across the monitor, capitals 21 pixels tall. Another
  // monitor in proportion, by the side that is shorter in that measure.
  const double scale = std::min(monitor_w / 1920.0, monitor_h / 1080.0);
  const auto points =
      std::clamp<std::int64_t>(std::llround(22 * scale), kMinFontSize, kMaxFontSize);
  return {.font_size = points, .padding = std::max<std::int64_t>(2, std::llround(24 * scale))};
}

XtermWindow xtermWindow(std::int64_t columns, std::int64_t rows, std::int64_t font_size,
                        std::int64_t padding) {
  // DejaVu Sans Mono's cell as xterm measured it at X's 96 dpi from 6 to 40
  // points: about 0.6 of the em wide and 1.24 tall, either a pixel more where
  // the hinting rounds up. Taken at its largest, so that a window said to fit
  // does.
  const double em = static_cast<double>(font_size) * 96 / 72;
  const auto cell_w = static_cast<std::int64_t>(std::ceil(0.615 * em));
  const auto cell_h = static_cast<std::int64_t>(std::ceil(1.24 * em)) + 1;
  return {.columns = columns,
          .rows = rows,
          .font_size = font_size,
          .width = columns * cell_w + 2 * padding,
          .height = rows * cell_h + 2 * padding};
}

XtermWindow fitXterm(const XtermWindow& asked, std::int64_t padding, std::int64_t monitor_w,
                     std::int64_t monitor_h) {
  const auto fits = [&](const XtermWindow& w) {
    return w.width <= monitor_w && w.height <= monitor_h;
  };
  if (fits(asked)) return asked;
  // The size in characters is what the agent lays its screen out for; the
  // font gives way first.
  for (std::int64_t points = asked.font_size - 1; points >= kMinFontSize; --points) {
    const XtermWindow smaller = xtermWindow(asked.columns, asked.rows, points, padding);
    if (fits(smaller)) return smaller;
  }
  const XtermWindow cell = xtermWindow(1, 1, kMinFontSize, 0);
  const std::int64_t columns = std::clamp<std::int64_t>((monitor_w - 2 * padding) / cell.width, 1,
                                                        std::max<std::int64_t>(asked.columns, 1));
  const std::int64_t rows = std::clamp<std::int64_t>((monitor_h - 2 * padding) / cell.height, 1,
                                                     std::max<std::int64_t>(asked.rows, 1));
  return xtermWindow(columns, rows, kMinFontSize, padding);
}

tapeloom::Expected<std::string> findAgent() {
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

Status CheckAgentCommandLine(const AgentStart& start) {
  // Without the agent the launch fails anyway, but a prompt that would not fit
  // is said first: it is the scenario that has to change.
  if (!platform::findProgram("claude")) return checkPromptFits(start, "claude");
  auto claude = findAgent();
  if (!claude) return std::unexpected(std::move(claude.error()));
  return checkPromptFits(start, *claude);
}

std::optional<AgentExit> ConsoleSession::Wait() {
  // wt.exe exits at once after handing the window to the terminal host, so its
  // process cannot stand for the agent.
  if (NoWait()) return std::nullopt;
  const Status outcome = Cmd ? Cmd->wait() : Status(fail("no process was started"));
  // A terminal (xterm) and the wrapper script's shell between it and the agent
  // do not pass the agent's status on: only a started agent gives its own.
  if (!scriptPath.empty()) return AgentExit{.kept_by_terminal = true};
  return AgentExit{.status = platform::exitStatusOf(outcome)};
}

void ConsoleSession::Cleanup() {
  KillTree();
  if (!SentinelPath.empty()) (void)platform::removeFile(SentinelPath);
  if (!scriptPath.empty()) (void)platform::removeFile(scriptPath);
  if (!launchPidPath.empty()) (void)platform::removeFile(launchPidPath);
  if (!goPath.empty()) (void)platform::removeFile(goPath);
}

Status ConsoleSession::Go() {
  if (goPath.empty()) return {};
  return writeWorkingFile(goPath, "");
}

Status writeWorkingFile(const std::string& path, std::string_view data) {
  (void)platform::removeFile(path);
  return platform::writeFileNoFollow(path, data);
}

}  // namespace tapeloom::agent
