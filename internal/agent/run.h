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
#include "internal/agent/agent_start.h"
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
  // The agent's transcript of the session (its own format): the run's copy
  // beside the video, or the agent's file where no copy could be made.
  std::string transcript;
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

// The run's files: the agent's working folder, the run's own folder, and the
// files the run reads and writes in and beside them.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::string DefaultCwd() = 0;
  virtual std::string Absolute(const std::string& path) = 0;
  virtual Status MakeDirs(const std::string& dir) = 0;
  // The folder for this run alone, while the lock lives: another run's
  // sentinel, script and start signal would have the same names.
  virtual tapeloom::Expected<platform::FileLock> Claim(const std::string& cwd) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Everything in the folder removed but the run's claim on it (kLockName),
  // folders with what is in them, links without what they point to; gives
  // how many entries went.
  virtual tapeloom::Expected<std::size_t> Empty(const std::string& dir) = 0;
  // A file renamed, replacing what stands at the new name.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual tapeloom::Expected<platform::FileInfo> Stat(const std::string& path) = 0;
  virtual tapeloom::Expected<OwnFolder> RunFolder() = 0;
  // What the programs the run starts write to their standard error goes to
  // the end of this file (made at their first line) for as long as the
  // returned holder lives; an earlier run's file of that name is removed.
  virtual std::shared_ptr<void> LogChildren(const std::string& path) = 0;
  virtual Status Write(const std::string& path, const std::string& text) = 0;
  virtual tapeloom::Expected<std::string> Read(const std::string& path) = 0;
};

// What the agent keeps of a working folder in the user's home: the trust
// entry that spares its question, and the transcripts of its sessions there.
class AgentHome {
 public:
  virtual ~AgentHome() = default;
  virtual Status Trust(const std::string& cwd) = 0;
  // The earlier transcripts removed, with a word on what went.
  virtual void ClearSessions(const std::string& cwd, const Progress& report) = 0;
  // Where the agent keeps the transcript of this session.
  virtual std::string Transcript(const std::string& cwd, const std::string& session) = 0;
};

// The scenario's pre and post commands.
class Shell {
 public:
  virtual ~Shell() = default;
  // One command, ended once it has run longer than the bound or `cancelled`
  // says so.
  virtual Status Run(const std::string& command, std::chrono::milliseconds bound,
                     std::function<bool()> cancelled) = 0;
};

// The monitors, and a private display where one is wanted.
class Displays {
 public:
  virtual ~Displays() = default;
  // The primary monitor's size (0 when unknown), and every monitor.
  virtual std::pair<std::int64_t, std::int64_t> PrimarySize() = 0;
  virtual std::vector<screen::MonitorInfo> Monitors() = 0;
  // Whether the run gets a private display (asked for by the scenario or
  // not), and starting one of a size.
  virtual bool WantsPrivateDisplay(bool asked) = 0;
  virtual tapeloom::Expected<std::unique_ptr<screen::VirtualDisplay>> StartPrivateDisplay(
      std::int64_t w, std::int64_t h) = 0;
  // What went wrong with the display server ("" when nothing did): it went
  // away during the run, or it never answered.
  virtual std::string DisplayFault() = 0;
};

// The desktop's windows as the run arranges them: the agent's console, and
// other windows by title.
class Windows {
 public:
  virtual ~Windows() = default;
  // The terminal windows there are now, and one that has appeared since (0: none).
  virtual screen::WindowSet Terminals() = 0;
  virtual screen::Hwnd NewTerminal(const screen::WindowSet& before) = 0;
  // A window of the agent's own process (0: none).
  virtual screen::Hwnd WindowOf(std::uint32_t pid) = 0;
  // A visible window of exactly this title, letter case ignored (0: none).
  virtual screen::Hwnd Titled(std::string_view title) = 0;
  virtual std::string Title(screen::Hwnd window) = 0;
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
};

// Starting the agent in a console of its own, and that console as the
// platform has it.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Refuses, before anything starts, what cannot reach the agent whole.
  virtual Status Check(const AgentStart& agent) = 0;
  // tapeloom-helper, which the agent's hooks run: the one beside this
  // program, whatever PATH holds.
  virtual tapeloom::Expected<std::string> Helper() = 0;
  virtual tapeloom::Expected<std::shared_ptr<AgentConsole>> Launch(const AgentStart& agent,
                                                                   std::int64_t x, std::int64_t y,
                                                                   const Progress& report) = 0;
  // The console's window in the platform's words (describeConsole, kConsoleWords).
  virtual std::string Describe(screen::Hwnd window, bool terminal) = 0;
  virtual const ConsoleWords& Words() = 0;
  // Where an unplaced console goes on a monitor of that size (defaultConsoleRect).
  virtual std::optional<Rect> DefaultConsole(std::int64_t monitor_w, std::int64_t monitor_h) = 0;
};

// The agent's console's keyboard, for a prompt typed as a person would.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Waits until the window has drawn its first screen and then stayed still
  // for `settle`: the agent waits for input. False when that did not happen
  // within `limit`, or cancelled() turned true.
  virtual bool AwaitInput(screen::Hwnd window, std::chrono::milliseconds settle,
                          std::chrono::milliseconds limit,
                          const std::function<bool()>& cancelled) = 0;
  // The text typed into the window at a person's pace, then Enter.
  virtual Status Type(screen::Hwnd window, std::string_view text,
                      const std::function<bool()>& cancelled) = 0;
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
  // One lossless picture (PNG) of what it records, as the screen is now, at
  // output: whole, or nothing new there. Ended once cancelled() turns true.
  virtual Status Screenshot(const std::string& output, const std::function<bool()>& cancelled) = 0;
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
  virtual tapeloom::Expected<std::int64_t> Check(const std::string& video) = 0;
};

// What the machine must have before a run starts anything: the programs it
// will start, and an agent that has been signed in. These are doctor's
// checks, which stand above the run: the command front end wires them in.
class Readiness {
 public:
  // One thing looked for: what it is, and what was found or how to get it.
  struct Need {
    std::string name;
    bool ok = false;
    std::string detail;
    std::string fix;
  };
  virtual ~Readiness() = default;
  virtual std::vector<Need> Programs(bool private_display) = 0;
  virtual Need SignedIn() = 0;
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
  // A typed prompt: how long the agent's first screen must stay still before
  // it is typed, and how long that may take at most.
  std::chrono::milliseconds input_settle{1500};
  std::chrono::milliseconds input_limit{30000};
};

struct RunEnv {
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AgentHome> agent_home;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Displays> displays;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Interrupts> interrupts;
  std::shared_ptr<tapeloom::copies::Makers> copies;
  std::shared_ptr<Readiness> readiness;
  Progress progress;
  RunTiming timing;
  // Off for an agent that signs in another way than doctor's check sees (an
  // API key in the environment, a proxy).
  bool check_sign_in = true;
};

RunEnv realRunEnv(std::shared_ptr<Readiness> readiness);

// Performs one recording of the scenario, which it leaves as it is.
tapeloom::Expected<Result> Run(const Scenario& s, const RunEnv& env);

// Looks for the agent's console: a new terminal window, else the window of
// the console's own title (when it has one), else a window of the started
// process. Gives the window (0 when none) and whether it is a terminal.
std::pair<screen::Hwnd, bool> waitForConsoleWindow(const RunEnv& env, std::uint32_t pid,
                                                   std::string_view title,
                                                   const screen::WindowSet& snapshot,
                                                   std::chrono::milliseconds timeout);

}  // namespace tapeloom::agent
