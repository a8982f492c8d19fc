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
#include "internal/agent/progress.h"
#include "internal/agent/scenario.h"
#include "internal/platform/error.h"
#include "internal/platform/fs.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/json.h"

namespace tapeloom::agent {

// The outcome of one recording, in the order of its JSON members.
struct Result {
  std::string output;
  std::string social_output;  // left out of the JSON when empty
  std::int64_t duration_ms = 0;
  std::string exit_reason;  // "agent_done", "deadline" or "agent_exited"
};

json::Value toJson(const Result& r);

// What the run needs of the launched console (a ConsoleSession in real runs).
class AgentConsole {
 public:
  virtual ~AgentConsole() = default;
  virtual std::uint32_t PID() const = 0;
  virtual bool NoWait() const = 0;
  virtual void SetKillHwnd(screen::Hwnd hwnd) = 0;
  virtual Status Wait() = 0;
  virtual void KillTree() = 0;
  virtual void Cleanup() = 0;
  // The capture runs: a console that holds the agent back lets it start.
  virtual Status Go() = 0;
};

// What the run needs of the capture (a screen::Actor in real runs).
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Status Start(const std::string& output) = 0;
  // The capture's outcome once it has ended by itself; nothing while it records.
  virtual std::optional<Status> Ended() = 0;
  virtual Status Stop() = 0;
};

// Which capture to make: NewGdigrab, NewForRegion or NewForOutput with these numbers.
struct CaptureSpec {
  enum Kind { Gdigrab, Region, Output } kind = Output;
  std::int64_t output_idx = 0;
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  std::int64_t origin_x = 0, origin_y = 0;  // desktop position of the chosen monitor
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

// Everything the run reaches outside itself. realRunEnv() wires in the
// workspace, the window layer, the launcher, the capture and the reframe; tests
// put fakes in their place.
struct RunEnv {
  std::function<std::string()> defaultAgentCwd;
  std::function<Status(const std::string&)> makeDirs;
  std::function<Status(const std::string&)> ensureTrusted;
  std::function<Status(const std::string&)> removeFile;
  std::function<tapeloom::Result<platform::FileInfo>(const std::string&)> statPath;
  std::function<std::string(const std::string&)> absolutePath;
  std::function<void(const std::string&)> clearAgentSessions;
  std::function<Status(const std::string&, std::chrono::milliseconds)> runShell;

  std::function<std::pair<std::int64_t, std::int64_t>()> primaryMonitorSize;
  std::function<std::vector<screen::MonitorInfo>()> monitorRects;
  std::function<screen::WindowSet(std::string_view)> snapshotWindowsByClass;
  std::function<screen::Hwnd(std::string_view, const screen::WindowSet&)> findNewWindowByClass;
  std::function<screen::Hwnd(std::uint32_t)> findWindowByPID;
  std::function<std::string(screen::Hwnd)> windowTitleByHandle;
  std::function<Status(screen::Hwnd, std::int64_t, std::int64_t, std::int64_t, std::int64_t)>
      moveWindowByHandle;
  std::function<Status(screen::Hwnd, std::int64_t, std::int64_t)> placeWindowByHandle;
  std::function<Status(std::string_view, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t)>
      moveWindow;
  std::function<void(screen::Hwnd)> forceFocusByHandle;
  std::function<void(std::string_view, bool, screen::Hwnd)> hideWindowsByTitle;

  std::function<Status(const Scenario&)> checkLaunch;
  // Whether the run gets a private display (asked for by the scenario or not),
  // and starting one of a size.
  std::function<bool(bool asked)> wantsVirtualDisplay;
  std::function<tapeloom::Result<std::unique_ptr<screen::VirtualDisplay>>(std::int64_t,
                                                                          std::int64_t)>
      startVirtualDisplay;
  std::function<tapeloom::Result<std::shared_ptr<AgentConsole>>(const Scenario&, const std::string&,
                                                                std::int64_t, std::int64_t)>
      launch;
  std::function<std::unique_ptr<Recorder>(const CaptureSpec&)> newCapture;
  std::function<tapeloom::Result<std::string>(const std::string&, const std::string&,
                                              const std::optional<Rect>&)>
      reframe;
  std::function<void(std::string_view)> progress;
  // Requests to stop from outside: who asked ("" for nobody yet), and a call
  // back when someone does.
  std::function<std::string()> interruptedBy;
  std::function<platform::InterruptWatch(std::function<void()>)> onInterrupt;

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
