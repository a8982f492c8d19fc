#include <csignal>
#include <cstdio>

#include "internal/agent/console.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {
namespace {

// How xterm looks: a TrueType monospace font (DejaVu Sans Mono, with what it
// lacks of the agent's glyphs, such as its arrows and corners, found by
// fontconfig in another font) at a size a viewer reads, in the colours of the
// theme the agent draws for, with even room around the text. It calls itself
// xterm-256color, which is what it draws: the agent then uses 256 colours,
// and 24-bit ones with the script's COLORTERM, which xterm draws as they are
// (its directColor, on by default).
std::vector<std::string> xtermLook(const TerminalConfig& t, const XtermScale& scale) {
  const bool dark = t.theme != "light";
  return {"-fa", std::string(kXtermFont),
          "-fs", std::to_string(t.font_size.value_or(scale.font_size)),
          "-b",  std::to_string(scale.padding),
          "-bg", dark ? "#1e1e1e" : "#ffffff",
          "-fg", dark ? "#e6e6e6" : "#1e1e1e",
          "-tn", "xterm-256color"};
}

// The monitor that holds (x, y), where xterm opens; the primary one, or one of
// 1920x1080, when none does.
std::pair<std::int64_t, std::int64_t> monitorAt(std::int64_t x, std::int64_t y) {
  for (const screen::MonitorInfo& m : screen::MonitorRects()) {
    if (x >= m.X && x < m.X + m.W && y >= m.Y && y < m.Y + m.H) return {m.W, m.H};
  }
  const auto [w, h] = screen::PrimaryMonitorSize();
  if (w > 0 && h > 0) return {w, h};
  return {1920, 1080};
}

std::string describeXterm(const XtermWindow& w) {
  return std::to_string(w.columns) + "x" + std::to_string(w.rows) + " characters at " +
         std::to_string(w.font_size) + " pt (about " + std::to_string(w.width) + "x" +
         std::to_string(w.height) + " pixels)";
}

// xterm at (x, y) running a shell script that starts the agent; a size in
// characters that the monitor cannot hold is made to fit it.
tapeloom::Expected<std::unique_ptr<ConsoleSession>> launchViaXterm(const AgentStart& start,
                                                                   const std::string& claude,
                                                                   const std::string& xterm,
                                                                   std::int64_t x, std::int64_t y,
                                                                   const Progress& report) {
  const std::string script = platform::pathJoin({start.cwd, kShellScriptName});
  if (auto st = writeWorkingFile(script, shellScript(start, claude)); !st) {
    return fail("write shell wrapper", std::move(st.error()));
  }
  // Its own session, so that ending the console reaches the agent too.
  std::string geometry = "+" + std::to_string(x) + "+" + std::to_string(y);
  const auto [monitor_w, monitor_h] = monitorAt(x, y);
  const XtermScale scale = xtermScale(monitor_w, monitor_h);
  TerminalConfig terminal = start.terminal;
  if (terminal.columns || terminal.rows) {
    const XtermWindow asked =
        xtermWindow(terminal.columns.value_or(80), terminal.rows.value_or(24),
                    terminal.font_size.value_or(scale.font_size), scale.padding);
    const XtermWindow fitted = fitXterm(asked, scale.padding, monitor_w, monitor_h);
    if (fitted.font_size != asked.font_size || fitted.columns != asked.columns ||
        fitted.rows != asked.rows) {
      // Off the monitor the agent's input box is never seen.
      report("terminal: " + describeXterm(asked) + " is larger than the " +
             std::to_string(monitor_w) + "x" + std::to_string(monitor_h) +
             " monitor; fitted to it at " + describeXterm(fitted));
      terminal.font_size = fitted.font_size;
    }
    geometry = std::to_string(fitted.columns) + "x" + std::to_string(fitted.rows) + geometry;
  }
  std::vector<std::string> args = xtermLook(terminal, scale);
  args.insert(args.end(), {"-geometry", geometry, "-e", "sh", script});
  auto child = platform::Process::start(
      {.program = xterm,
       .args = std::move(args),
       .dir = start.cwd,
       .new_session = true,
       // Should tapeloom die, the terminal closes and takes the agent with it.
       .parent_death_signal = SIGTERM});
  if (!child) {
    (void)platform::removeFile(script);
    return fail("start xterm console", std::move(child.error()));
  }
  auto session = std::make_unique<ConsoleSession>(
      std::make_shared<platform::Process>(std::move(*child)), start.sentinel, false, script);
  session->goPath = platform::pathJoin({start.cwd, kGoName});
  return session;
}

}  // namespace

const std::string_view kTerminalClass = "XTerm";
const std::string_view kXtermFont = "DejaVu Sans Mono";

const ConsoleWords kConsoleWords{
    .window = "window",
    .other_monitor = "monitor",
    .no_keeper = "monitor: the console is not kept in front (output_idx)",
    .move = "console move (xterm)",
    .place = "console place"};

// The whole monitor: the video is the screen, and xterm's own padding keeps
// the text off its edges.
std::optional<Rect> defaultConsoleRect(std::int64_t monitor_w, std::int64_t monitor_h) {
  if (monitor_w <= 0 || monitor_h <= 0) return std::nullopt;
  return Rect{.x = 0, .y = 0, .w = monitor_w, .h = monitor_h};
}

std::string describeConsole(screen::Hwnd window, bool terminal) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(window));
  return std::string("window=") + id + (terminal ? " terminal=xterm" : "");
}

// On X11 the console is an xterm, which lives exactly as long as the agent in
// it: there is no route without a terminal and nothing to fall back to.
tapeloom::Expected<std::unique_ptr<ConsoleSession>> LaunchClaudeInConsole(const AgentStart& start,
                                                                          std::int64_t x,
                                                                          std::int64_t y,
                                                                          const Progress& report) {
  auto claude = findAgent();
  if (!claude) return fail("locate claude", std::move(claude.error()));
  auto xterm = platform::findProgram("xterm");
  if (!xterm) return fail("locate xterm (no console without it)", std::move(xterm.error()));
  return launchViaXterm(start, *claude, *xterm, x, y, report);
}

Status checkPromptFits(const AgentStart& start, const std::string&) {
  // The wrapper script hands the prompt to the agent as one argument, and Linux
  // takes at most MAX_ARG_STRLEN (32 pages) per argument, its NUL included.
  // A typed prompt is no argument at all.
  constexpr std::size_t kMaxArgument = 32 * 4096 - 1;
  if (start.typed_prompt || start.prompt.size() <= kMaxArgument) return {};
  return std::unexpected(Error("prompt too long: with the completion paragraph it is " +
                                   std::to_string(start.prompt.size()) +
                                   " bytes, and Linux passes at most " +
                                   std::to_string(kMaxArgument) + " bytes in one argument",
                               std::make_error_code(std::errc::argument_list_too_long)));
}

// xterm lives exactly as long as the agent in it, and leads a process group
// that holds everything the console runs: ending the group ends all of it. The
// window the run found has no part in this.
void ConsoleSession::KillTree() {
  if (Cmd) Cmd->terminateGroup(std::chrono::milliseconds(1000));
}

}  // namespace tapeloom::agent
