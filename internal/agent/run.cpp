#include "internal/agent/run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/agent/console.h"
#include "internal/agent/hooks.h"
#include "internal/agent/workspace.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/stdio.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How the wait for the agent ended, or why the run ended before it. Failed
// stays last: exitReasons() counts up to it.
enum class End { AgentDone, Deadline, AgentExited, AgentError, CaptureEnded, Interrupted, Failed };

std::string exitReason(End end) {
  switch (end) {
    case End::AgentDone:
      return "agent_done";
    case End::Deadline:
      return "deadline";
    case End::AgentExited:
      return "agent_exited";
    case End::AgentError:
      return "agent_error";
    case End::CaptureEnded:
    case End::Interrupted:
    case End::Failed:
      break;
  }
  return "";
}

// Where the recording happens: the monitor's origin and size, and the output
// index for the Desktop Duplication capture.
struct Target {
  std::int64_t ox = 0, oy = 0, w = 1920, h = 1080;
  std::int64_t output_idx = 0;
};

Target chooseMonitor(const Scenario& s, const RunEnv& env) {
  Target t;
  const auto [pw, ph] = env.desktop->PrimarySize();
  if (pw != 0 && ph != 0) {
    t.w = pw;
    t.h = ph;
  }
  t.output_idx = s.output_idx;
  if (s.output_idx <= 0) return t;
  std::vector<screen::MonitorInfo> others;
  for (const screen::MonitorInfo& m : env.desktop->Monitors()) {
    if (!m.Primary) others.push_back(m);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.X < b.X; });
  if (static_cast<std::uint64_t>(s.output_idx) <= others.size()) {
    const screen::MonitorInfo& m = others[static_cast<std::size_t>(s.output_idx - 1)];
    t.ox = m.X;
    t.oy = m.Y;
    t.w = m.W;
    t.h = m.H;
    env.progress(std::string(env.desktop->Words().other_monitor) + ": output_idx=" +
                 std::to_string(s.output_idx) + " monitor=(" + std::to_string(m.X) + "," +
                 std::to_string(m.Y) + " " + std::to_string(m.W) + "x" + std::to_string(m.H) + ")");
  } else {
    env.progress("output_idx=" + std::to_string(s.output_idx) + ": only " +
                 std::to_string(others.size()) +
                 " non-primary monitors found, falling back to primary");
    t.output_idx = 0;
  }
  return t;
}

std::pair<std::int64_t, std::int64_t> consolePosition(const Scenario& s, const Target& t) {
  std::int64_t x = 0, y = 0;
  for (const WindowLayout& rule : s.window_layout) {
    if (rule.match == "@console") {
      x = rule.x + t.ox;
      y = rule.y + t.oy;
      break;
    }
  }
  // The launcher takes the terminal route only for a position other than (0, 0).
  if (x == 0 && y == 0) x = 1;
  return {x, y};
}

// What of the monitor is recorded, and how.
CaptureSpec captureRegion(const Scenario& s, const Target& t, const RunEnv& env) {
  const bool rect = s.capture_rect && s.capture_rect->w > 0 && s.capture_rect->h > 0;
  const auto r = rect ? *s.capture_rect : Rect{};
  const std::string dims = "(" + std::to_string(r.x) + "," + std::to_string(r.y) + ") " +
                           std::to_string(r.w) + "x" + std::to_string(r.h);
  if (s.use_gdigrab) {
    if (!rect) return {CaptureSpec::Gdigrab, 0, t.ox, t.oy, t.w, t.h};
    env.progress("capture rect (gdigrab): " + dims);
    return {CaptureSpec::Gdigrab, 0, t.ox + r.x, t.oy + r.y, r.w, r.h};
  }
  if (!rect) return {CaptureSpec::Output, t.output_idx, 0, 0, t.w, t.h, t.ox, t.oy};
  env.progress("capture rect: " + dims);
  return {CaptureSpec::Region, t.output_idx, r.x, r.y, r.w, r.h, t.ox, t.oy};
}

// The capture as the scenario asks for it: its region, and the pointer shown or not.
CaptureSpec captureSpec(const Scenario& s, const Target& t, const RunEnv& env) {
  CaptureSpec capture = captureRegion(s, t, env);
  capture.show_pointer = s.show_pointer;
  return capture;
}

// A deadline of centuries is as good as none; the clock must not overflow.
Clock::time_point deadlineFrom(Clock::time_point start, std::int64_t seconds) {
  constexpr std::int64_t kMax = 100LL * 365 * 24 * 3600;
  return start + std::chrono::seconds(std::clamp<std::int64_t>(seconds, -kMax, kMax));
}

std::int64_t placementTimeoutMs(std::int64_t deadline_sec) {
  if (deadline_sec > INT64_MAX / 1000) return INT64_MAX;
  if (deadline_sec < INT64_MIN / 1000) return INT64_MIN;
  return deadline_sec * 1000;
}

// What the run's helpers and the request to stop tell the main flow. One
// condition variable wakes it for all of them, so it waits on the exit, a
// request to stop, its ticker and the deadline at once without spinning.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool stop_focus = false;
  bool exited = false;
  bool interrupted = false;
  std::optional<std::int64_t> exit_code;  // the agent's, once exited, where known

  void set(bool Signals::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// Brings the console to the front every period until stopped.
class FocusKeeper {
 public:
  FocusKeeper(std::shared_ptr<Signals> sig, std::shared_ptr<Desktop> desktop, screen::Hwnd hwnd,
              milliseconds period)
      : sig_(std::move(sig)) {
    thread_ = std::thread([sig = sig_, desktop = std::move(desktop), hwnd, period] {
      auto next = Clock::now() + period;
      std::unique_lock lock(sig->mu);
      while (!sig->cv.wait_until(lock, next, [&] { return sig->stop_focus; })) {
        lock.unlock();
        desktop->Focus(hwnd);
        lock.lock();
        next += period;
      }
    });
  }
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;
  ~FocusKeeper() {
    sig_->set(&Signals::stop_focus);
    thread_.join();
  }

 private:
  std::shared_ptr<Signals> sig_;
  std::thread thread_;
};

// The working folder as the run holds it, and the run's own folder (hook
// completion: the agent's settings and what its hooks write).
struct Workdir {
  std::string sentinel;
  std::string failure;  // StopFailure's report; "" without hooks
  std::string events;   // the hooks' log of the agent's steps; "" without hooks
  platform::FileLock claim;
  OwnFolder own;
};

// The agent runs its hook commands with sh on Linux; on Windows with the
// PowerShell it starts hidden.
HookShell hookShell() {
  return platform::kPathSeparator == '\\' ? HookShell::PowerShell : HookShell::Posix;
}

// A settings file of the run's own for the agent, in a folder of the run's
// own: named here, written once the working folder is there.
Status prepareSettings(Scenario& s, const RunEnv& env, Workdir& w) {
  auto own = env.workspace->RunFolder();
  if (!own) return fail("make a folder for the agent's settings", std::move(own.error()));
  w.own = std::move(*own);
  s.agent_settings = platform::pathJoin({w.own.path, "settings.json"});
  if (s.completion != kCompletionHook) return {};
  w.failure = platform::pathJoin({w.own.path, "agent-error.json"});
  w.events = platform::pathJoin({w.own.path, "events.log"});
  env.progress("completion: the agent's Stop hook (settings " + s.agent_settings + ")");
  return {};
}

// The settings: the agent's theme; with hook completion hooks that report to
// the run's folder (the prompt then stays as written), else the rules that let
// the agent run the completion command whatever the permission mode, or a run
// that could only end at its deadline says so.
Status writeSettings(const Scenario& s, const RunEnv& env, const Workdir& w) {
  const bool hooks = s.completion == kCompletionHook;
  const HookFiles files{.sentinel = w.sentinel, .failure = w.failure, .events = w.events};
  std::vector<std::string> allow;
  if (!hooks) {
    allow = completionPermissions(w.sentinel,
                                  platform::pathJoin({physicalFolder(s.cwd), kSentinelName}));
    const bool bash_allowed =
        s.permission_mode == "bypassPermissions" ||
        std::find(s.allowed_tools.begin(), s.allowed_tools.end(), "Bash") != s.allowed_tools.end();
    if (allow.empty() && !bash_allowed) {
      env.progress(
          "completion: the agent will not run the completion command here (its folder's path has "
          "* ? [ ] { or } and Bash is not allowed); the run can end only at its deadline or when "
          "the agent exits — allow Bash (allowed_tools) or use completion: hook");
    }
  }
  const std::string settings =
      agentSettings(s.terminal.theme, hooks ? &files : nullptr, hookShell(), allow);
  if (auto st = env.workspace->Write(s.agent_settings, settings); !st) {
    return fail("write " + s.agent_settings, std::move(st.error()));
  }
  return {};
}

// Preparation: the folder made, claimed and trusted, the completion request in
// the prompt, nothing of an earlier run left.
tapeloom::Result<Workdir> prepareWorkspace(Scenario& s, const RunEnv& env) {
  Workspace& ws = *env.workspace;
  if (s.cwd.empty()) s.cwd = ws.DefaultCwd();
  // Everything that names the folder to others (the trust entry, the sentinel in
  // the agent's request, the terminal's script) must mean the same folder from
  // wherever it is read, so a relative folder is made absolute here.
  s.cwd = ws.Absolute(s.cwd);
  // What the agent cannot be given whole is refused before anything starts.
  if (auto st = checkAgentCwd(s.cwd); !st) return fail("agent cwd", std::move(st.error()));
  Workdir w{.sentinel = platform::pathJoin({s.cwd, kSentinelName})};
  // A session of its own every time: its transcript is the run's.
  s.session_id = newSessionId();
  if (auto st = prepareSettings(s, env, w); !st) return std::unexpected(std::move(st.error()));
  if (s.completion != kCompletionHook) {
    s.prompt = appendCompletionInstruction(s.prompt, w.sentinel);
  }
  if (auto st = env.launcher->Check(s); !st) return fail("launch console", std::move(st.error()));
  // A fresh machine has no folder for the video yet; one that cannot be made
  // is found before pre has changed anything.
  if (auto st = ws.MakeDirs(platform::dirName(s.output)); !st) {
    return fail("create output folder", std::move(st.error()));
  }
  if (auto st = ws.MakeDirs(s.cwd); !st) return fail("create agent cwd", std::move(st.error()));
  if (auto st = writeSettings(s, env, w); !st) return std::unexpected(std::move(st.error()));
  auto claim = ws.Claim(s.cwd);
  if (!claim) return fail("claim agent cwd " + s.cwd, std::move(claim.error()));
  env.progress("agent cwd (isolated): " + s.cwd);
  if (auto st = ws.Trust(s.cwd); !st) {
    env.progress("pre-trust cwd failed: " + st.error().message() +
                 " (trust dialog may block the run)");
  }
  // Files of an earlier run that must be gone before this one launches.
  const auto removeStale = [&](const std::string& path) -> Status {
    auto removed = ws.Remove(path);
    if (!ws.Stat(path)) return {};
    return removed ? fail(path + " is still there") : removed;
  };
  // Only the agent may make the sentinel: whatever stands at its path now
  // (a folder, a file that cannot be deleted) would end the run at once.
  if (auto st = removeStale(w.sentinel); !st) {
    return fail("remove old sentinel", std::move(st.error()));
  }
  // A start signal left by an earlier run would let the agent start before
  // the capture does.
  if (auto st = removeStale(platform::pathJoin({s.cwd, kGoName})); !st) {
    env.progress("remove old start signal: " + st.error().message() +
                 " (the video may miss the agent's first screen)");
  }
  ws.ClearSessions(s.cwd);
  w.claim = std::move(*claim);
  return w;
}

// A private display when one is wanted (nothing otherwise).
tapeloom::Result<std::unique_ptr<screen::VirtualDisplay>> startPrivateDisplay(const Scenario& s,
                                                                              const RunEnv& env) {
  if (!env.desktop->WantsPrivateDisplay(s.virtual_display.has_value())) {
    if (s.virtual_display) {
      env.progress(
          "virtual_display: no private display on this platform \u2014 recording the desktop");
    }
    return nullptr;
  }
  const Size size =
      s.virtual_display.value_or(Size{screen::kVirtualDisplayWidth, screen::kVirtualDisplayHeight});
  auto display = env.desktop->StartPrivateDisplay(size.w, size.h);
  if (!display) return fail("virtual display", std::move(display.error()));
  env.progress("virtual display: " + (*display)->Describe());
  return display;
}

// One recording from the pre commands to the wind-down. It owns the console
// session, the focus keeper and the capture; its wind-down is the one place
// that ends them and runs post, on every way out. post runs whenever pre
// did, however the run ends: it undoes what pre set up.
class Recording {
 public:
  Recording(Scenario& s, const RunEnv& env, const Workdir& w)
      : s_(s), env_(env), sentinel_(w.sentinel), failure_report_(w.failure) {
    // A request to stop wakes every wait below; the run then winds down at
    // once, without the tail.
    watch_ = env_.interrupts->Watch([sig = sig_] { sig->set(&Signals::interrupted); });
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording() {
    windDown(End::Failed);
    if (session_) session_->Cleanup();
  }

  // The steps up to the end of the wait.
  End record() {
    runCommands("pre", s_.pre);
    if (interrupted()) return End::Interrupted;
    const Target target = chooseMonitor(s_, env_);
    // A display that does not answer would hold the console and the capture.
    if (std::string fault = env_.desktop->DisplayFault(); !fault.empty()) {
      return failed(Error(std::move(fault)));
    }
    const screen::WindowSet terminals = env_.desktop->Terminals();
    if (auto st = launch(target); !st) return failed(std::move(st.error()));
    if (!findConsole(terminals)) return End::Interrupted;
    arrangeWindows(target);
    keepFocus();
    // A terminal's window appears before it has drawn anything worth recording.
    if (terminal_) pause(env_.timing.terminal_pause);
    if (interrupted()) return End::Interrupted;
    if (auto st = startCapture(target); !st) return failed(std::move(st.error()));
    return waitForEnd();
  }

  // Stops the focus keeper and the capture (after the tail, when the wait
  // ended as planned), ends the console and runs post. Once.
  void windDown(End end) {
    if (wound_down_) return;
    wound_down_ = true;
    keeper_.reset();
    if (capture_) {
      const bool planned = end == End::AgentDone || end == End::Deadline ||
                           end == End::AgentExited || end == End::AgentError;
      if (planned) pause(milliseconds(std::max<std::int64_t>(s_.tail_ms, 0)));
      if (auto st = capture_->Stop(); !st) env_.progress("screen stop: " + st.error().message());
    }
    if (session_) session_->KillTree();
    runCommands("post", s_.post);
  }

  // Why the run failed, for End::Failed and End::CaptureEnded.
  Error failure() const { return failure_; }
  // The agent's message, for End::AgentError.
  const std::string& agentError() const { return agent_error_; }
  // The agent's exit status, for End::AgentExited where known.
  std::optional<std::int64_t> agentExitCode() const { return exit_code_; }
  // When the video's first frame was taken (ms since the epoch), if the
  // capture said.
  std::optional<std::int64_t> firstFrameMs() const {
    return capture_ ? capture_->FirstFrameMs() : std::nullopt;
  }

 private:
  bool interrupted() {
    std::lock_guard lock(sig_->mu);
    return sig_->interrupted;
  }

  // Sleeps, unless a request to stop comes first.
  void pause(milliseconds d) {
    std::unique_lock lock(sig_->mu);
    sig_->cv.wait_for(lock, d, [&] { return sig_->interrupted; });
  }

  End failed(Error e) {
    failure_ = std::move(e);
    return End::Failed;
  }

  // Runs the commands one after another. A request to stop ends the pre
  // command that runs and starts no other; once the run was interrupted each
  // post command gets a bounded time.
  void runCommands(std::string_view phase, const std::vector<std::string>& commands) {
    const bool pre = phase == "pre";
    for (const std::string& cmd : commands) {
      const bool stopping = interrupted();
      if (stopping && pre) return;
      env_.progress(std::string(phase) + ": " + cmd);
      const auto bound = stopping ? env_.timing.interrupted_post : kNoBound;
      std::function<bool()> cancelled;
      if (pre) cancelled = [this] { return interrupted(); };
      if (auto st = env_.workspace->Shell(cmd, bound, cancelled); !st) {
        env_.progress(std::string(phase) + " command failed: " + cmd + " \u2014 " +
                      st.error().message() + " (continuing)");
      }
    }
  }

  Status launch(const Target& t) {
    const auto [x, y] = consolePosition(s_, t);
    auto launched = env_.launcher->Launch(s_, sentinel_, x, y);
    if (!launched) return fail("launch console", std::move(launched.error()));
    session_ = std::move(*launched);
    return {};
  }

  // False when a request to stop came while looking.
  bool findConsole(const screen::WindowSet& terminals) {
    std::tie(console_, terminal_) =
        waitForConsoleWindow(env_, session_->PID(), terminals, env_.timing.console_timeout);
    if (interrupted()) return false;
    if (console_ == 0) {
      env_.progress("console window not located \u2014 falling back to title match");
      return true;
    }
    env_.progress("console " + env_.desktop->Describe(console_, terminal_) +
                  " title=" + text::quote(env_.desktop->Title(console_)));
    if (session_->NoWait()) session_->SetKillHwnd(console_);
    return true;
  }

  // Console rules now, every other rule in a task of its own that the run
  // does not wait for; a console no rule places goes where the platform puts it.
  void arrangeWindows(const Target& t) {
    const bool ruled = std::any_of(s_.window_layout.begin(), s_.window_layout.end(),
                                   [](const WindowLayout& r) { return r.match == "@console"; });
    const bool sized = s_.terminal.columns || s_.terminal.rows;
    if (!ruled && !sized && console_ != 0) {
      if (const auto r = env_.desktop->DefaultConsole(t.w, t.h)) {
        if (auto st = env_.desktop->MoveAndSize(console_, t.ox + r->x, t.oy + r->y, r->w, r->h);
            !st) {
          env_.progress(std::string(env_.desktop->Words().move) + ": " + st.error().message());
        } else {
          env_.progress("console placed at (" + std::to_string(r->x) + "," + std::to_string(r->y) +
                        ") " + std::to_string(r->w) + "x" + std::to_string(r->h) +
                        " (no @console rule)");
        }
      }
    }
    for (const WindowLayout& rule : s_.window_layout) {
      const std::int64_t rx = rule.x + t.ox, ry = rule.y + t.oy;
      if (rule.match != "@console") {
        placeInBackground(rule, rx, ry);
      } else if (console_ == 0) {
        env_.progress("console " + std::string(env_.desktop->Words().window) +
                      " unknown \u2014 skipping layout (window-position fallback disabled)");
      } else if (terminal_) {
        if (auto st = env_.desktop->MoveAndSize(console_, rx, ry, rule.w, rule.h); !st) {
          env_.progress(std::string(env_.desktop->Words().move) + ": " + st.error().message());
        }
      } else if (auto st = env_.desktop->Place(console_, rx, ry); !st) {
        env_.progress(std::string(env_.desktop->Words().place) + ": " + st.error().message());
      }
    }
  }

  void placeInBackground(const WindowLayout& rule, std::int64_t x, std::int64_t y) {
    // The task may outlive the run, so it owns copies of all it uses.
    std::thread([desktop = env_.desktop, report = env_.progress, rule, x, y,
                 timeout = placementTimeoutMs(s_.deadline_sec)] {
      if (auto st = desktop->PlaceByTitle(rule.match, x, y, rule.w, rule.h, timeout); !st) {
        report("window-position " + text::quote(rule.match) + ": " + st.error().message());
      }
    }).detach();
  }

  void keepFocus() {
    if (console_ == 0) {
      env_.progress("console " + std::string(env_.desktop->Words().window) +
                    " unknown \u2014 skipping initial focus");
    } else if (s_.output_idx > 0) {
      env_.progress(std::string(env_.desktop->Words().no_keeper));
    } else {
      env_.desktop->Focus(console_);
      if (!terminal_) env_.desktop->Hide("claude", true, console_);
      keeper_.emplace(sig_, env_.desktop, console_, env_.timing.focus_period);
    }
  }

  // The capture, and the agent let go once it records.
  Status startCapture(const Target& t) {
    auto capture = env_.recorder->NewCapture(captureSpec(s_, t, env_));
    if (auto st = capture->Start(s_.output); !st) {
      return fail("start screen capture", std::move(st.error()));
    }
    capture_ = std::move(capture);
    if (auto st = session_->Go(); !st) {
      env_.progress("start signal: " + st.error().message() + " (the agent starts within 30 s)");
    }
    return {};
  }

  // Waits for the sentinel, the deadline, the agent's exit, the capture's
  // own end or a request to stop.
  End waitForEnd() {
    if (!session_->NoWait()) {
      // Detached: it may still be waiting when the run returns, and owns what it uses.
      std::thread([session = session_, sig = sig_] {
        const Status waited = session->Wait();
        if (session->WaitsOnAgent()) {
          const std::optional<std::int64_t> code = platform::exitStatusOf(waited);
          std::lock_guard lock(sig->mu);
          sig->exit_code = code;
        }
        sig->set(&Signals::exited);
      }).detach();
    }
    const auto deadline = deadlineFrom(Clock::now(), s_.deadline_sec);
    auto next_tick = Clock::now() + env_.timing.tick;
    for (;;) {
      bool exited = false, stopping = false;
      {
        std::unique_lock lock(sig_->mu);
        sig_->cv.wait_until(lock, std::min(next_tick, deadline),
                            [&] { return sig_->exited || sig_->interrupted; });
        exited = sig_->exited;
        stopping = sig_->interrupted;
      }
      const auto now = Clock::now();
      if (stopping) {
        env_.progress(platform::interruptionError(env_.interrupts->By()).message() +
                      " \u2014 stopping the recording");
        return End::Interrupted;
      }
      if (exited) {
        reportExit();
        return End::AgentExited;
      }
      if (now >= deadline) {
        env_.progress("deadline " + std::to_string(s_.deadline_sec) +
                      "s hit \u2014 killing console tree");
        return End::Deadline;
      }
      if (now < next_tick) continue;
      next_tick += env_.timing.tick;
      if (const auto end = onTick()) return *end;
    }
  }

  void reportExit() {
    {
      std::lock_guard lock(sig_->mu);
      exit_code_ = sig_->exit_code;
    }
    if (exit_code_) {
      env_.progress("claude process exited (exit status " + std::to_string(*exit_code_) + ")");
    } else if (session_->WaitsOnAgent()) {
      env_.progress("claude process exited (without an exit status)");
    } else {
      env_.progress("claude process exited (its exit status stays with the terminal)");
    }
  }

  std::optional<End> onTick() {
    // Python helpers run from the pilotx tool set's virtual environment open
    // consoles titled with their interpreter (...\pilotx\Scripts\python.exe)
    // that pop up over the agent mid-run; they are hidden wherever they appear.
    env_.desktop->Hide("pilotx\\Scripts\\python", false, 0);
    if (!terminal_) env_.desktop->Hide("claude", true, console_);
    if (const auto st = env_.workspace->Stat(sentinel_); st && st->is_regular) {
      env_.progress("completion sentinel detected \u2014 agent finished");
      return End::AgentDone;
    }
    // The agent waits at its prompt after an API error, for as long as it is
    // let: the run ends here instead of at the deadline.
    if (!failure_report_.empty()) {
      if (const auto st = env_.workspace->Stat(failure_report_); st && st->is_regular) {
        const auto report = env_.workspace->Read(failure_report_);
        agent_error_ = agentErrorMessage(report ? *report : "");
        env_.progress("the agent stopped on an error: " + agent_error_);
        return End::AgentError;
      }
    }
    if (auto ended = capture_->Ended()) {
      // Nothing is being recorded any more: waiting on would only end in a
      // run without a video.
      failure_ = *ended ? Error("exit status 0") : std::move(ended->error());
      env_.progress("screen capture ended: " + failure_.message());
      return End::CaptureEnded;
    }
    return std::nullopt;
  }

  Scenario& s_;
  const RunEnv& env_;
  const std::string sentinel_;
  const std::string failure_report_;  // where StopFailure reports; "" without hooks
  std::string agent_error_;
  std::optional<std::int64_t> exit_code_;
  const std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();
  platform::InterruptWatch watch_;
  std::shared_ptr<AgentConsole> session_;
  screen::Hwnd console_ = 0;
  bool terminal_ = false;  // the console was found as a new terminal window
  std::optional<FocusKeeper> keeper_;
  std::unique_ptr<Capture> capture_;  // set while it records
  Error failure_{""};
  bool wound_down_ = false;
};

// What the agent did, placed on the video: the events of the result, the
// video's chapters and the captions beside it. None of it is worth failing
// the run for; what could not be done is said.
// The captions beside a video: "<video without extension>.vtt"; "" for a
// video that is itself named so.
std::string captionsPath(const std::string& video) {
  const std::string_view ext = platform::extension(video);
  std::string captions = video.substr(0, video.size() - ext.size()) + ".vtt";
  return captions == video ? "" : captions;
}

std::vector<Chapter> placeSteps(const Scenario& s, const RunEnv& env, const Workdir& w,
                                std::optional<std::int64_t> first_frame, std::int64_t length_ms,
                                Result& result, const std::function<bool()>& cancelled) {
  const std::string captions = captionsPath(s.output);
  // Captions of an earlier recording would not fit this one.
  if (!captions.empty()) (void)env.workspace->Remove(captions);
  if (!first_frame) {
    env.progress(
        "the capture did not say when its first frame was taken: no events, chapters or captions");
    return {};
  }
  result.started_at = rfc3339(*first_frame);
  // The hooks say when each step began; the transcript only when it was
  // written down, which is all there is without them.
  if (!w.events.empty()) {
    const auto log = env.workspace->Read(w.events);
    if (log) result.events = eventsFromHookLog(*log, *first_frame, s.cwd);
  } else if (const auto transcript = env.workspace->Read(result.transcript)) {
    result.events = eventsFromTranscript(*transcript, *first_frame, s.cwd);
  }
  const std::vector<Chapter> chapters = chaptersOf(result.events, length_ms);
  if (chapters.empty()) return chapters;
  if (auto st = env.recorder->AddChapters(s.output, chapters, cancelled); !st) {
    env.progress("chapters not written: " + st.error().message() +
                 " (the video is kept as recorded)");
  } else {
    env.progress("chapters: " + std::to_string(chapters.size()) + " written into " + s.output);
  }
  if (captions.empty()) return chapters;
  if (auto st = env.workspace->Write(captions, webVtt(chapters)); !st) {
    env.progress("captions not written: " + captions + ": " + st.error().message());
    return chapters;
  }
  result.captions = captions;
  return chapters;
}

// The condensed copy, with the chapters moved along and captions of its own,
// and the GIF from the same frames (a GIF of every second of a wait is large
// and dull); whether the GIF was made. Like the other copies, it is not worth
// failing the run for.
bool condenseCopy(const Scenario& s, const RunEnv& env, std::int64_t length_ms,
                  const std::vector<Chapter>& chapters, Result& result,
                  const std::function<bool()>& cancelled) {
  if (!s.condense) return false;
  const std::string captions = captionsPath(condensedPath(s.output));
  if (!captions.empty()) (void)env.workspace->Remove(captions);
  env.progress("condensed copy: still stretches cut to " + std::to_string(s.condense->max_idle_ms) +
               " ms");
  std::optional<GifOrder> gif;
  if (s.gif) gif = GifOrder{besideVideo(s.output, ".gif"), s.gif->width, s.gif->fps};
  auto c = env.recorder->Condense(s.output, length_ms, s.condense->max_idle_ms, chapters, gif,
                                  cancelled);
  if (!c) {
    env.progress("condensed copy failed: " + c.error().message());
    return false;
  }
  result.condensed_output = c->output;
  result.condensed_duration_ms = c->duration_ms;
  env.progress("condensed output: " + c->output + " (" + std::to_string(c->duration_ms) +
               " ms of " + std::to_string(length_ms) + ")");
  if (c->chapters.empty() || captions.empty()) return c->gif_made;
  if (auto st = env.workspace->Write(captions, webVtt(c->chapters)); !st) {
    env.progress("captions not written: " + captions + ": " + st.error().message());
    return c->gif_made;
  }
  result.condensed_captions = captions;
  return c->gif_made;
}

// The GIF copy (made already with the condensed copy, when it was, and only
// made smaller here) and the poster.
void stillCopies(const Scenario& s, const RunEnv& env, bool gif_made, Result& result,
                 const std::function<bool()>& cancelled) {
  const std::string& from = result.condensed_output.empty() ? s.output : result.condensed_output;
  if (s.gif) {
    const std::string out = besideVideo(s.output, ".gif");
    auto gif = env.recorder->MakeGif(
        from, out, {.width = s.gif->width, .fps = s.gif->fps, .max_bytes = s.gif->max_bytes},
        cancelled, gif_made);
    if (!gif) {
      env.progress("gif failed: " + gif.error().message());
    } else {
      result.gif_output = gif->output;
      result.gif_bytes = gif->bytes;
      env.progress("gif output: " + gif->output + " (" + std::to_string(gif->bytes) + " bytes, " +
                   std::to_string(gif->width) + " px, " + std::to_string(gif->fps) + " fps)");
    }
  }
  if (s.poster) {
    const std::string out = besideVideo(s.output, "-poster.png");
    if (auto st = env.recorder->MakePoster(s.output, out, cancelled); !st) {
      env.progress("poster failed: " + st.error().message());
    } else {
      result.poster_output = out;
    }
  }
}

// Where the console is in the video: its @console rule, moved by the
// captured rectangle's corner; nothing without a rule.
std::optional<Rect> consoleInVideo(const Scenario& s) {
  for (const WindowLayout& rule : s.window_layout) {
    if (rule.match != "@console") continue;
    const bool rect = s.capture_rect && s.capture_rect->w > 0 && s.capture_rect->h > 0;
    const std::int64_t ox = rect ? s.capture_rect->x : 0, oy = rect ? s.capture_rect->y : 0;
    return Rect{rule.x - ox, rule.y - oy, rule.w, rule.h};
  }
  return std::nullopt;
}

// The vertical copy's path, or "" when it was not made.
std::string socialCopy(const Scenario& s, const RunEnv& env,
                       const std::function<bool()>& cancelled) {
  env.progress("social reframe: format=" + s.social->format);
  const std::optional<Rect> console = s.social->crop_console ? consoleInVideo(s) : std::nullopt;
  if (s.social->crop_console && !console) {
    env.progress("social crop: console needs a \"@console\" rule \u2014 the whole screen is used");
  }
  const std::optional<Rect> crop = s.social->crop_console ? console : s.social->crop;
  auto out =
      env.recorder->Reframe(s.output, s.social->format, crop, console.has_value(), cancelled);
  if (!out) {
    env.progress("social reframe failed: " + out.error().message());
    return "";
  }
  env.progress("social output: " + *out);
  return *out;
}

// The answer: the interruption, the failure, or the finished video and its
// derived copies.
tapeloom::Result<Result> finish(const Scenario& s, const RunEnv& env, End end,
                                const Recording& recording, const Workdir& w,
                                Clock::time_point started) {
  Error failure = recording.failure();
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  if (const std::string by = env.interrupts->By(); !by.empty()) {
    return std::unexpected(platform::interruptionError(by));
  }
  // Whatever else went wrong then followed from it (the console and the
  // capture end with their display).
  if (std::string fault = env.desktop->DisplayFault(); !fault.empty()) return fail(fault);
  if (end == End::Failed) return std::unexpected(std::move(failure));
  if (end == End::CaptureEnded) return fail("screen capture ended early", std::move(failure));
  // An exit status of FFmpeg alone does not say whether a video is there.
  if (const auto video = env.workspace->Stat(s.output);
      !video || !video->is_regular || video->size == 0) {
    return fail("recording not written: " + s.output + " is missing or empty");
  }
  const auto length_ms = env.recorder->Check(s.output);
  if (!length_ms) {
    return fail("recording not playable: " + s.output, std::move(length_ms.error()));
  }
  Result result{.output = s.output,
                .duration_ms = elapsed,
                .exit_reason = exitReason(end),
                .agent_exit_code = recording.agentExitCode(),
                .agent_error = recording.agentError(),
                .transcript = env.workspace->Transcript(s.cwd, s.session_id)};
  // A request to stop is answered now, not after the copies: they are given up.
  const std::function<bool()> cancelled = [&env] { return !env.interrupts->By().empty(); };
  // Before the social copy, which takes the chapters along.
  const std::vector<Chapter> chapters =
      placeSteps(s, env, w, recording.firstFrameMs(), *length_ms, result, cancelled);
  {
    // The social copy is made beside the others: one FFmpeg filter graph keeps
    // one core busy, and a machine has two at least.
    std::jthread social;
    if (s.social && !s.social->format.empty()) {
      social = std::jthread([&] { result.social_output = socialCopy(s, env, cancelled); });
    }
    const bool gif_made = condenseCopy(s, env, *length_ms, chapters, result, cancelled);
    stillCopies(s, env, gif_made, result, cancelled);
  }
  if (const std::string by = env.interrupts->By(); !by.empty()) {
    return std::unexpected(platform::interruptionError(by));
  }
  return result;
}

}  // namespace

// GCC 12 at -O3 takes the growth of this vector for an access past an empty
// array (-Warray-bounds), a false positive of its flow analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
json::Value toJson(const Result& r) {
  std::vector<json::Member> members;
  members.emplace_back("output", r.output);
  if (!r.social_output.empty()) members.emplace_back("social_output", r.social_output);
  members.emplace_back("duration_ms", r.duration_ms);
  members.emplace_back("exit_reason", r.exit_reason);
  if (r.agent_exit_code) members.emplace_back("agent_exit_code", *r.agent_exit_code);
  if (!r.agent_error.empty()) members.emplace_back("agent_error", r.agent_error);
  if (!r.transcript.empty()) members.emplace_back("transcript", r.transcript);
  if (!r.started_at.empty()) members.emplace_back("started_at", r.started_at);
  if (!r.captions.empty()) members.emplace_back("captions", r.captions);
  if (!r.started_at.empty()) {
    members.emplace_back("events", r.events.empty() ? json::Value() : toJson(r.events));
  }
  if (!r.condensed_output.empty()) {
    members.emplace_back("condensed_output", r.condensed_output);
    members.emplace_back("condensed_duration_ms", r.condensed_duration_ms);
  }
  if (!r.condensed_captions.empty())
    members.emplace_back("condensed_captions", r.condensed_captions);
  if (!r.gif_output.empty()) {
    members.emplace_back("gif_output", r.gif_output);
    members.emplace_back("gif_bytes", r.gif_bytes);
  }
  if (!r.poster_output.empty()) members.emplace_back("poster_output", r.poster_output);
  return json::Value::record(std::move(members));
}
#pragma GCC diagnostic pop

void progress(std::string_view message) {
  std::string line = json::encode(json::Value::map({{"event", "progress"}, {"message", message}}));
  line += '\n';
  platform::writeStderr(line);
}

std::pair<screen::Hwnd, bool> waitForConsoleWindow(const RunEnv& env, std::uint32_t pid,
                                                   const screen::WindowSet& snapshot,
                                                   milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && env.interrupts->By().empty()) {
    if (const screen::Hwnd h = env.desktop->NewTerminal(snapshot)) return {h, true};
    if (pid != 0) {
      if (const screen::Hwnd h = env.desktop->WindowOf(pid)) return {h, false};
    }
    std::this_thread::sleep_for(env.timing.console_poll);
  }
  return {0, false};
}

std::vector<std::string> exitReasons() {
  std::vector<std::string> reasons;
  for (int e = 0; e <= static_cast<int>(End::Failed); ++e) {
    if (std::string r = exitReason(static_cast<End>(e)); !r.empty()) reasons.push_back(r);
  }
  return reasons;
}

tapeloom::Result<Result> Run(Scenario& s) {
  return Run(s, realRunEnv());
}

tapeloom::Result<Result> Run(Scenario& s, const RunEnv& env) {
  const auto started = Clock::now();
  auto workdir = prepareWorkspace(s, env);
  if (!workdir) return std::unexpected(std::move(workdir.error()));
  // The private display serves the whole run, pre and post included, and ends
  // after everything that uses it (made first, it goes last).
  auto display = startPrivateDisplay(s, env);
  if (!display) return std::unexpected(std::move(display.error()));
  Recording recording(s, env, *workdir);
  const End end = recording.record();
  recording.windDown(end);
  return finish(s, env, end, recording, *workdir, started);
}

}  // namespace tapeloom::agent
