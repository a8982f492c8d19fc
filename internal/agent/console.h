#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/actor/screen/desktop.h"
#include "internal/agent/agent_start.h"
#include "internal/agent/progress.h"
#include "internal/agent/scenario.h"
#include "internal/agent/wrapper_script.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

// Starting the agent in a console window of its own, and ending it again.
namespace tapeloom::agent {

inline constexpr std::string_view kWrapperScriptName = "tapeloom-launch.ps1";
inline constexpr std::string_view kShellScriptName = "tapeloom-launch.sh";
// The companion program beside tapeloom that runs the agent's hooks and, on
// Windows' direct route, holds the agent until the capture runs.
inline constexpr std::string_view kHelperName = "tapeloom-helper";

// The class of the terminal's top-level windows: Windows Terminal's host window,
// or xterm on X11.
extern const std::string_view kTerminalClass;

// The console's window in the words of the platform's users, for progress
// lines: Windows speaks of handles and Windows Terminal, X11 of windows and
// xterm.
struct ConsoleWords {
  std::string_view window;         // what a window's handle is called: "hwnd", "window"
  std::string_view other_monitor;  // a monitor chosen by output_idx
  std::string_view no_keeper;      // the line for such a monitor, which gets no focus keeper
  std::string_view move, place;    // a console rule's move (terminal) and place, failing
};
extern const ConsoleWords kConsoleWords;

// The console's window, found: "hwnd=77 wt=true" on Windows, "window=0x4d
// terminal=xterm" on X11.
std::string describeConsole(screen::Hwnd window, bool terminal);

// Where the console goes on a monitor of this size when no rule places it and
// no size in characters is asked for, relative to the monitor; nothing where
// the console is left where it opens (Windows: Windows Terminal's own place).
std::optional<Rect> defaultConsoleRect(std::int64_t monitor_w, std::int64_t monitor_h);

// The title the direct route's console is started with: the run's own, by
// its session id, so that a window of exactly this title is this run's
// console. "" without a session id.
std::string consoleTitle(const AgentStart& start);

// xterm's size for a monitor when the scenario gives none: the font's points
// and the room around the text, in pixels.
struct XtermScale {
  std::int64_t font_size = 0;
  std::int64_t padding = 0;
};
XtermScale xtermScale(std::int64_t monitor_w, std::int64_t monitor_h);

// The font xterm draws with, by its fontconfig name (X11 only).
extern const std::string_view kXtermFont;

// xterm's window for a size in characters and a font size, with `padding`
// pixels around the text: its size in pixels, as xterm makes it or a little
// larger, never smaller.
struct XtermWindow {
  std::int64_t columns = 0, rows = 0, font_size = 0;
  std::int64_t width = 0, height = 0;
};
XtermWindow xtermWindow(std::int64_t columns, std::int64_t rows, std::int64_t font_size,
                        std::int64_t padding);

// The window made to fit a monitor: as asked when it does; else at the largest
// font size that fits (not below kMinFontSize), and only when even that is
// too large, with fewer columns or rows.
XtermWindow fitXterm(const XtermWindow& asked, std::int64_t padding, std::int64_t monitor_w,
                     std::int64_t monitor_h);

// The agent's end as its console saw it.
struct AgentExit {
  // The agent's exit status; nothing when it ended without one (a signal), or
  // when a terminal stood between and kept it.
  std::optional<std::int64_t> status;
  bool kept_by_terminal = false;  // why there is none: a terminal kept it
};

// What the run needs of the launched console: a ConsoleSession in real runs.
// Wait may run on one thread while KillTree and Cleanup run on another.
class AgentConsole {
 public:
  virtual ~AgentConsole() = default;
  // The started process's id (0: none), whose window may be the console's.
  virtual std::uint32_t PID() const = 0;
  // The title the console's window was started with ("" for none), which it
  // keeps until the agent titles it: a window of exactly this title is the
  // console's.
  virtual std::string Title() const = 0;
  // The console's window, once the run has found it; a console that is ended
  // through its window keeps it, any other has no use for it.
  virtual void SetKillHwnd(screen::Hwnd hwnd) = 0;
  // Blocks until the agent has ended. Nothing, at once, from a console that
  // cannot tell: the run then learns of the agent's end from the sentinel.
  virtual std::optional<AgentExit> Wait() = 0;
  // Ends the agent's console and everything running in it (the agent and what
  // it started), without waiting for its window to go. Harmless when
  // repeated, or once the agent has ended.
  virtual void KillTree() = 0;
  // KillTree, then the files of the launch and the sentinel removed.
  virtual void Cleanup() = 0;
  // The capture runs: a console that holds the agent back lets it start.
  virtual Status Go() = 0;
};

// The launched agent console, on either route.
class ConsoleSession : public AgentConsole {
 public:
  ConsoleSession(std::shared_ptr<platform::Process> cmd, std::string sentinel, bool via_wt,
                 std::string script)
      : Cmd(std::move(cmd)),
        SentinelPath(std::move(sentinel)),
        launchedViaWT(via_wt),
        scriptPath(std::move(script)) {}

  std::uint32_t PID() const override { return Cmd ? Cmd->pid() : 0; }
  std::string Title() const override { return title; }
  // True when the started process (wt.exe) does not stand for the agent.
  bool NoWait() const { return launchedViaWT; }
  void SetKillHwnd(screen::Hwnd hwnd) override { killHwnd = hwnd; }
  std::optional<AgentExit> Wait() override;
  void KillTree() override;
  void Cleanup() override;
  // Lets a wrapper script that waits for the start signal go on; nothing on a
  // route without one.
  Status Go() override;

  std::shared_ptr<platform::Process> Cmd;
  std::string SentinelPath;
  bool launchedViaWT = false;
  std::atomic<screen::Hwnd> killHwnd{0};
  std::string scriptPath;     // the wrapper script the launch wrote
  std::string launchPidPath;  // the terminal route's record of its PowerShell
  std::string goPath;         // the start signal the wrapper script or tapeloom-helper waits for
  std::string title;          // what the console's window was titled at its start ("" for none)
};

// Writes one of tapeloom's files into the agent's working folder. Whatever
// stands at its name is replaced; a link there is removed, never written
// through, since it could point at any file of the user's.
Status writeWorkingFile(const std::string& path, std::string_view data);

// Starts the agent in a console at (x, y); what the launch has to say goes to
// `report`.
tapeloom::Expected<std::unique_ptr<ConsoleSession>> LaunchClaudeInConsole(const AgentStart& start,
                                                                          std::int64_t x,
                                                                          std::int64_t y,
                                                                          const Progress& report);

// The agent's program, as "claude" on PATH names it. npm puts a batch shim,
// claude.cmd, in front of the native program; cmd.exe would cut the prompt at
// its first line break and read & | %NAME% in it, so the program the shim
// starts is taken instead. Any other batch file is refused.
tapeloom::Expected<std::string> findAgent();

// The program npm's shim for a native program starts, relative to the shim's
// folder: its line "%dp0%\<path>.exe" %* (older shims: "%~dp0\<path>.exe").
// Nothing when the text is no such shim.
std::optional<std::string> npmShimTarget(std::string_view shim);

// Refuses, before anything starts, a prompt that cannot reach the agent whole:
// a longer command line than the platform passes would start a console in
// which the agent never runs. A missing agent is left for the launch to report.
Status CheckAgentCommandLine(const AgentStart& start);

// --- per platform ----------------------------------------------------------

// The same for a resolved agent program: Windows holds a command line to
// 32,767 UTF-16 units with its end (the direct route's, which carries the
// agent's whole behind tapeloom-helper's, is the longest), Linux one argument
// to 128 KiB.
Status checkPromptFits(const AgentStart& start, const std::string& claude);

}  // namespace tapeloom::agent
