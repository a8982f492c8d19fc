#include <csignal>
#include <cstdio>

#include "internal/agent/console.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {
namespace {

// How xterm looks: a TrueType monospace font (DejaVu Sans Mono, with what it
// lacks of the agent's glyphs, such as its arrows and corners, found by
// fontconfig in another font) at a size a viewer reads, in the colours of the
// theme the agent draws for.
std::vector<std::string> xtermLook(const TerminalConfig& t) {
  const bool dark = t.theme != "light";
  return {"-fa", "DejaVu Sans Mono",
          "-fs", std::to_string(t.font_size.value_or(kDefaultFontSize)),
          "-bg", dark ? "#1e1e1e" : "#ffffff",
          "-fg", dark ? "#e6e6e6" : "#1e1e1e"};
}

// xterm at (x, y) running a shell script that starts the agent.
tapeloom::Expected<std::unique_ptr<ConsoleSession>> launchViaXterm(const AgentStart& start,
                                                                   const std::string& claude,
                                                                   const std::string& xterm,
                                                                   std::int64_t x, std::int64_t y) {
  const std::string script = platform::pathJoin({start.cwd, kShellScriptName});
  if (auto st = writeWorkingFile(script, shellScript(start, claude)); !st) {
    return fail("write shell wrapper", std::move(st.error()));
  }
  // Its own session, so that ending the console reaches the agent too.
  std::string geometry = "+" + std::to_string(x) + "+" + std::to_string(y);
  if (start.terminal.columns || start.terminal.rows) {
    geometry = std::to_string(start.terminal.columns.value_or(80)) + "x" +
               std::to_string(start.terminal.rows.value_or(24)) + geometry;
  }
  std::vector<std::string> args = xtermLook(start.terminal);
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

const ConsoleWords kConsoleWords{
    .window = "window",
    .other_monitor = "monitor",
    .no_keeper = "monitor: the console is not kept in front (output_idx)",
    .move = "console move (xterm)",
    .place = "console place"};

// Centred on most of the monitor: the video is the screen, and an xterm of 80
// by 24 characters in its corner would leave most of it black.
std::optional<Rect> defaultConsoleRect(std::int64_t monitor_w, std::int64_t monitor_h) {
  if (monitor_w <= 0 || monitor_h <= 0) return std::nullopt;
  const std::int64_t w = monitor_w * 9 / 10, h = monitor_h * 9 / 10;
  return Rect{.x = (monitor_w - w) / 2, .y = (monitor_h - h) / 2, .w = w, .h = h};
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
                                                                          const Progress&) {
  auto claude = findAgent();
  if (!claude) return fail("locate claude", std::move(claude.error()));
  auto xterm = platform::findProgram("xterm");
  if (!xterm) return fail("locate xterm (no console without it)", std::move(xterm.error()));
  return launchViaXterm(start, *claude, *xterm, x, y);
}

Status checkPromptFits(const AgentStart& start, const std::string&) {
  // The wrapper script hands the prompt to the agent as one argument, and Linux
  // takes at most MAX_ARG_STRLEN (32 pages) per argument, its NUL included.
  constexpr std::size_t kMaxArgument = 32 * 4096 - 1;
  if (start.prompt.size() <= kMaxArgument) return {};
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
