#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/actor/screen/desktop.h"
#include "internal/actor/screen/virtual_display.h"
#include "internal/agent/console.h"
#include "internal/agent/events.h"
#include "internal/agent/progress.h"
#include "internal/agent/scenario.h"
#include "internal/copies/copies.h"
#include "internal/platform/error.h"
#include "internal/platform/fs.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/json.h"

namespace tapeloom::agent {

// The outcome of one recording, in the order of its JSON members (the
// copies' fields stand among them as toJson places them).
struct Result {
  std::string output;
  std::int64_t duration_ms = 0;
  // "agent_done", "deadline", "agent_exited", or "agent_error" (hook completion:
  // the agent stopped on an API error, its message in agent_error)
  std::string exit_reason;
  // With "agent_exited": the agent's exit status, when the console waited on
  // the agent itself; left out of the JSON otherwise rather than guessed.
  std::optional<std::int64_t> agent_exit_code;
  std::string agent_error;  // left out of the JSON when empty
  std::string transcript;   // the agent's transcript of the session (its own format)
  // When the video's first frame was taken (RFC 3339, UTC, ms); left out when
  // the capture did not say, and with it the events.
  std::string started_at;
  std::vector<Event> events;  // what the agent did, on the video's time; JSON null when none
  // The files derived from the video: social_output, captions, the condensed
  // copy's, gif_output and poster_output.
  tapeloom::copies::Made copies;
};

// A folder of the run's own, outside the agent's working folder; it goes, with
// what is in it, when the last copy of `held` does.
struct OwnFolder {
  std::string path;
  std::shared_ptr<void> held;
};

json::Value toJson(const Result& r);

// Every exit_reason a result can carry, so that what documents them can be
// checked against the run itself.
std::vector<std::string> exitReasons();

// The run reaches the world outside itself through these few roles, each in
// the run's own terms. realRunEnv() wires in the real ones; tests put fakes
// in their place. A role may be used from the run's helper threads, which can
// outlive the run: the run holds each by shared ownership.

// The agent's working folder, files in it, and the scenario's commands.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::string DefaultCwd() = 0;
  virtual std::string Absolute(const std::string& path) = 0;
  virtual Status MakeDirs(const std::string& dir) = 0;
  // The folder for this run alone, while the lock lives: another run's
  // sentinel, script and start signal would have the same names.
  virtual tapeloom::Result<platform::FileLock> Claim(const std::string& cwd) = 0;
  // The agent's trust entry for the folder, so that it does not stop to ask.
  virtual Status Trust(const std::string& cwd) = 0;
  // The agent's earlier transcripts of the folder removed (it reports itself).
  virtual void ClearSessions(const std::string& cwd) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual tapeloom::Result<platform::FileInfo> Stat(const std::string& path) = 0;
  virtual tapeloom::Result<OwnFolder> RunFolder() = 0;
  virtual Status Write(const std::string& path, const std::string& text) = 0;
  virtual tapeloom::Result<std::string> Read(const std::string& path) = 0;
  // Where the agent keeps the transcript of this session in this folder.
  virtual std::string Transcript(const std::string& cwd, const std::string& session) = 0;
  // One pre/post command, ended once it has run longer than the bound or
  // `cancelled` says so.
  virtual Status Shell(const std::string& command, std::chrono::milliseconds bound,
                       std::function<bool()> cancelled) = 0;
};

// The screen as the run arranges it: monitors, the agent's console window,
// other windows by title, and a private display where one is wanted.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The primary monitor's size (0 when unknown), and every monitor.
  virtual std::pair<std::int64_t, std::int64_t> PrimarySize() = 0;
  virtual std::vector<screen::MonitorInfo> Monitors() = 0;
  // The terminal windows there are now, and one that has appeared since (0: none).
  virtual screen::WindowSet Terminals() = 0;
  virtual screen::Hwnd NewTerminal(const screen::WindowSet& before) = 0;
  // A window of the agent's own process (0: none).
  virtual screen::Hwnd WindowOf(std::uint32_t pid) = 0;
  virtual std::string Title(screen::Hwnd window) = 0;
  // The console's window in the platform's words (describeConsole, kConsoleWords).
  virtual std::string Describe(screen::Hwnd window, bool terminal) = 0;
  virtual const ConsoleWords& Words() = 0;
  // Where an unplaced console goes on a monitor of that size (defaultConsoleRect).
  virtual std::optional<Rect> DefaultConsole(std::int64_t monitor_w, std::int64_t monitor_h) = 0;
  // A window moved and sized, or only moved.
  virtual Status MoveAndSize(screen::Hwnd window, std::int64_t x, std::int64_t y, std::int64_t w,
                             std::int64_t h) = 0;
  virtual Status Place(screen::Hwnd window, std::int64_t x, std::int64_t y) = 0;
  // Waits up to the time-out for a window whose title holds the text, and
  // moves and sizes it.
  virtual Status PlaceByTitle(std::string_view title, std::int64_t x, std::int64_t y,
                              std::int64_t w, std::int64_t h, std::int64_t timeout_ms) = 0;
  virtual void Focus(screen::Hwnd window) = 0;
  // Hides every visible window but `except` whose title equals (exact) or
  // holds the text.
  virtual void Hide(std::string_view title, bool exact, screen::Hwnd except) = 0;
  // Whether the run gets a private display (asked for by the scenario or
  // not), and starting one of a size.
  virtual bool WantsPrivateDisplay(bool asked) = 0;
  virtual tapeloom::Result<std::unique_ptr<screen::VirtualDisplay>> StartPrivateDisplay(
      std::int64_t w, std::int64_t h) = 0;
  // What went wrong with the display server ("" when nothing did): it went
  // away during the run, or it never answered.
  virtual std::string DisplayFault() = 0;
};

// What the run needs of the launched console (a ConsoleSession in real runs).
class AgentConsole {
 public:
  virtual ~AgentConsole() = default;
  virtual std::uint32_t PID() const = 0;
  virtual bool NoWait() const = 0;
  virtual void SetKillHwnd(screen::Hwnd hwnd) = 0;
  virtual Status Wait() = 0;
  // Whether Wait gives the agent's own exit status rather than a terminal's.
  virtual bool WaitsOnAgent() const = 0;
  virtual void KillTree() = 0;
  virtual void Cleanup() = 0;
  // The capture runs: a console that holds the agent back lets it start.
  virtual Status Go() = 0;
};

// Starting the agent in a console of its own.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Refuses, before anything starts, what cannot reach the agent whole.
  virtual Status Check(const Scenario& s) = 0;
  virtual tapeloom::Result<std::shared_ptr<AgentConsole>> Launch(const Scenario& s,
                                                                 const std::string& sentinel,
                                                                 std::int64_t x,
                                                                 std::int64_t y) = 0;
};

// Which capture to make: NewGdigrab, NewForRegion or NewForOutput with these numbers.
struct CaptureSpec {
  enum Kind { Gdigrab, Region, Output } kind = Output;
  std::int64_t output_idx = 0;
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  std::int64_t origin_x = 0, origin_y = 0;  // desktop position of the chosen monitor
  std::optional<bool> show_pointer;         // nothing: the platform's way
};

// One capture job (a screen::Actor in real runs).
class Capture {
 public:
  virtual ~Capture() = default;
  virtual Status Start(const std::string& output) = 0;
  // The capture's outcome once it has ended by itself; nothing while it records.
  virtual std::optional<Status> Ended() = 0;
  virtual Status Stop() = 0;
  // When the video's first frame was taken (ms since the epoch), as the
  // capture stamped it; nothing while it has not said.
  virtual std::optional<std::int64_t> FirstFrameMs() = 0;
};

// The video: the capture that records it, and the check that it plays.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual std::unique_ptr<Capture> NewCapture(const CaptureSpec& capture) = 0;
  // Whether the finished video plays: a video stream with a duration, which it
  // gives (ms). FFmpeg's exit status alone does not say (a full disk fails the
  // trailer, not the run).
  virtual tapeloom::Result<std::int64_t> Check(const std::string& video) = 0;
};

// Requests to stop from outside.
class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // Who asked ("" for nobody yet).
  virtual std::string By() = 0;
  // f runs when someone asks (at once when someone already did), for as long
  // as the watch lives.
  virtual platform::InterruptWatch Watch(std::function<void()> f) = 0;
};

struct RunTiming {
  std::chrono::milliseconds console_timeout{25000};
  std::chrono::milliseconds console_poll{150};
  std::chrono::milliseconds terminal_pause{2000};
  std::chrono::milliseconds tick{400};
  std::chrono::milliseconds focus_period{250};
  // How long each post command may take once the run was interrupted.
  std::chrono::milliseconds interrupted_post{10000};
};

struct RunEnv {
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Interrupts> interrupts;
  std::shared_ptr<tapeloom::copies::Makers> copies;
  std::function<void(std::string_view)> progress;
  RunTiming timing;
};

RunEnv realRunEnv();

// Performs one recording. It fills in s.cwd when empty and extends s.prompt.
tapeloom::Result<Result> Run(Scenario& s);
tapeloom::Result<Result> Run(Scenario& s, const RunEnv& env);

// Looks for the agent's console: a new terminal window, else a window of the
// agent's process. Gives the window (0 when none) and whether it is a terminal.
std::pair<screen::Hwnd, bool> waitForConsoleWindow(const RunEnv& env, std::uint32_t pid,
                                                   const screen::WindowSet& snapshot,
                                                   std::chrono::milliseconds timeout);

}  // namespace tapeloom::agent
