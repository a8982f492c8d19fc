#include "internal/agent/run.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/agent/console.h"
#include "internal/agent/hooks.h"
#include "internal/agent/workspace.h"
#include "internal/copies/names.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/stdio.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// FFmpeg takes one picture of the screen in well under a second.
constexpr milliseconds kFinalScreenBound{10000};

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
  const auto [pw, ph] = env.displays->PrimarySize();
  if (pw != 0 && ph != 0) {
    t.w = pw;
    t.h = ph;
  }
  t.output_idx = s.output_idx;
  if (s.output_idx <= 0) return t;
  std::vector<screen::MonitorInfo> others;
  for (const screen::MonitorInfo& m : env.displays->Monitors()) {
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
    env.progress(std::string(env.launcher->Words().other_monitor) + ": output_idx=" +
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

// The last `count` lines of a program's output that hold anything, joined by
// " / ", without the terminal's escape sequences and control characters.
std::string lastLines(std::string_view output, std::size_t count) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\x1b') {
      // CSI: ESC [ parameters, then a final byte from @ to ~; any other escape is two bytes.
      if (i + 1 < output.size() && output[i + 1] == '[') {
        for (i += 2; i < output.size() && (output[i] < '@' || output[i] > '~'); ++i) {
        }
      } else {
        ++i;
      }
    } else if (c == '\n') {
      lines.emplace_back();
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      lines.back() += c;
    }
  }
  std::string out;
  std::size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < count; ++it) {
    const std::string_view line = text::trimSpace(*it);
    if (line.empty()) continue;
    out = std::string(line.substr(0, 300)) + (out.empty() ? "" : " / ") + out;
    ++taken;
  }
  return out;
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
  AgentExit agent_exit;  // the agent's end, once exited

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
  FocusKeeper(std::shared_ptr<Signals> sig, std::shared_ptr<Windows> windows, screen::Hwnd hwnd,
              milliseconds period)
      : sig_(std::move(sig)) {
    thread_ = std::thread([sig = sig_, windows = std::move(windows), hwnd, period] {
      auto next = Clock::now() + period;
      std::unique_lock lock(sig->mu);
      while (!sig->cv.wait_until(lock, next, [&] { return sig->stop_focus; })) {
        lock.unlock();
        windows->Focus(hwnd);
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

// The working folder as the run holds it, what the agent is started with, and
// the run's own folder (the agent's settings; hook completion: what its hooks
// write).
struct Workdir {
  AgentStart agent;
  std::string helper;   // tapeloom-helper, which the hooks run; "" without hooks
  std::string failure;  // StopFailure's report; "" without hooks
  std::string events;   // the hooks' log of the agent's steps; "" without hooks
  platform::FileLock claim;
  OwnFolder own;
};

// What the agent is started with, as the scenario gives it, in its folder: a
// session of its own every time, so that its transcript is the run's.
AgentStart agentStart(const Scenario& s, std::string cwd) {
  return AgentStart{.cwd = std::move(cwd),
                    .prompt = s.prompt,
                    .typed_prompt = s.typed_prompt,
                    .session_id = newSessionId(),
                    .completion = s.completion,
                    .permission_mode = s.permission_mode,
                    .allowed_tools = s.allowed_tools,
                    .mcp_config = s.mcp_config,
                    .model = s.model,
                    .terminal = s.terminal,
                    .verbose = s.verbose,
                    .hide_account = s.hide_account};
}

// A settings file of the run's own for the agent, in a folder of the run's
// own: named here, written once the working folder is there. Hooks need
// tapeloom-helper, which a run without it learns before anything starts.
Status prepareSettings(const RunEnv& env, Workdir& w) {
  if (w.agent.completion == Completion::Hook) {
    auto helper = env.launcher->Helper();
    if (!helper) return fail("locate tapeloom-helper", std::move(helper.error()));
    w.helper = std::move(*helper);
  }
  auto own = env.workspace->RunFolder();
  if (!own) return fail("make a folder for the agent's settings", std::move(own.error()));
  w.own = std::move(*own);
  w.agent.settings = platform::pathJoin({w.own.path, "settings.json"});
  w.agent.exit_status = platform::pathJoin({w.own.path, "agent-exit-status"});
  w.agent.error_output = platform::pathJoin({w.own.path, "agent-stderr.log"});
  if (w.agent.completion != Completion::Hook) return {};
  w.failure = platform::pathJoin({w.own.path, "agent-error.json"});
  w.events = platform::pathJoin({w.own.path, "events.log"});
  env.progress("completion: the agent's Stop hook (settings " + w.agent.settings + ")");
  return {};
}

// The settings: the agent's theme; with hook completion hooks that report to
// the run's folder (the prompt then stays as written), else the rules that let
// the agent run the completion command whatever the permission mode, or a run
// that could only end at its deadline says so.
Status writeSettings(const RunEnv& env, const Workdir& w) {
  const AgentStart& a = w.agent;
  const bool hooks = a.completion == Completion::Hook;
  const HookFiles files{
      .helper = w.helper, .sentinel = a.sentinel, .failure = w.failure, .events = w.events};
  std::vector<std::string> allow;
  if (!hooks) {
    allow = completionPermissions(a.sentinel,
                                  platform::pathJoin({physicalFolder(a.cwd), kSentinelName}));
    const bool bash_allowed =
        a.permission_mode == "bypassPermissions" ||
        std::find(a.allowed_tools.begin(), a.allowed_tools.end(), "Bash") != a.allowed_tools.end();
    if (allow.empty() && !bash_allowed) {
      env.progress(
          "completion: the agent will not run the completion command here (its folder's path has "
          "* ? [ ] { or } and Bash is not allowed); the run can end only at its deadline or when "
          "the agent exits — allow Bash (allowed_tools) or use completion: hook");
    }
  }
  const std::string settings = agentSettings(a.terminal.theme, hooks ? &files : nullptr, allow);
  if (auto st = env.workspace->Write(a.settings, settings); !st) {
    return fail("write " + a.settings, std::move(st.error()));
  }
  return {};
}

// Everything the run needs of the machine, found before it makes, starts or
// deletes anything: a program missing at the launch or at the end would leave
// the earlier transcripts deleted, a display started and pre's work done for a
// run that cannot be, and an agent that is not signed in records its welcome
// screen.
Status checkReady(const Scenario& s, const RunEnv& env) {
  const bool private_display = env.displays->WantsPrivateDisplay(s.virtual_display.has_value());
  for (const Readiness::Need& c : env.readiness->Programs(private_display)) {
    if (!c.ok) return fail("locate " + c.name, Error(c.detail + " (" + c.fix + ")"));
  }
  if (!env.check_sign_in) return {};
  if (const Readiness::Need c = env.readiness->SignedIn(); !c.ok) {
    return fail("the agent is not signed in (" + c.name + "): " + c.detail + "; " + c.fix +
                "; an agent that signs in another way (an API key, a proxy) is started with "
                "--no-sign-in-check");
  }
  return {};
}

// Preparation: the folder made, claimed and trusted, the completion request in
// the prompt, nothing of an earlier run left.
tapeloom::Expected<Workdir> prepareWorkspace(const Scenario& s, const RunEnv& env) {
  Workspace& ws = *env.workspace;
  // Everything that names the folder to others (the trust entry, the sentinel in
  // the agent's request, the terminal's script) must mean the same folder from
  // wherever it is read, so a relative folder is made absolute here.
  Workdir w{.agent = agentStart(s, ws.Absolute(s.cwd.empty() ? ws.DefaultCwd() : s.cwd))};
  AgentStart& agent = w.agent;
  // What the agent cannot be given whole is refused before anything starts.
  if (auto st = checkAgentCwd(agent.cwd); !st) return fail("agent cwd", std::move(st.error()));
  agent.sentinel = platform::pathJoin({agent.cwd, kSentinelName});
  if (auto st = prepareSettings(env, w); !st) return std::unexpected(std::move(st.error()));
  if (agent.completion == Completion::Prompt) {
    agent.prompt = appendCompletionInstruction(agent.prompt, agent.sentinel);
  }
  if (auto st = env.launcher->Check(agent); !st) {
    return fail("launch console", std::move(st.error()));
  }
  if (auto st = checkReady(s, env); !st) return std::unexpected(std::move(st.error()));
  // A fresh machine has no folder for the video yet; one that cannot be made
  // is found before pre has changed anything.
  if (auto st = ws.MakeDirs(platform::dirName(s.output)); !st) {
    return fail("create output folder", std::move(st.error()));
  }
  if (auto st = ws.MakeDirs(agent.cwd); !st) {
    return fail("create agent cwd", std::move(st.error()));
  }
  if (auto st = writeSettings(env, w); !st) return std::unexpected(std::move(st.error()));
  auto claim = ws.Claim(agent.cwd);
  if (!claim) return fail("claim agent cwd " + agent.cwd, std::move(claim.error()));
  env.progress("agent cwd (isolated): " + agent.cwd);
  // The default folder is tapeloom's own, and each run starts in it empty:
  // the agent would find, and the video show, what earlier runs made there.
  // It keeps its path, and with it the agent's trust entry; the claim keeps
  // another run out of it meanwhile. A folder the scenario names is the
  // user's and stays as it is.
  if (s.cwd.empty()) {
    auto emptied = ws.Empty(agent.cwd);
    if (!emptied) return fail("empty agent cwd " + agent.cwd, std::move(emptied.error()));
    if (*emptied > 0) {
      env.progress("agent cwd: removed " + std::to_string(*emptied) +
                   " entries that earlier runs left");
    }
  }
  if (auto st = env.agent_home->Trust(agent.cwd); !st) {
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
  if (auto st = removeStale(agent.sentinel); !st) {
    return fail("remove old sentinel", std::move(st.error()));
  }
  // A start signal left by an earlier run would let the agent start before
  // the capture does.
  if (auto st = removeStale(platform::pathJoin({agent.cwd, kGoName})); !st) {
    env.progress("remove old start signal: " + st.error().message() +
                 " (the video may miss the agent's first screen)");
  }
  env.agent_home->ClearSessions(agent.cwd, env.progress);
  w.claim = std::move(*claim);
  return w;
}

// A private display when one is wanted (nothing otherwise).
tapeloom::Expected<std::unique_ptr<screen::VirtualDisplay>> startPrivateDisplay(const Scenario& s,
                                                                                const RunEnv& env) {
  if (!env.displays->WantsPrivateDisplay(s.virtual_display.has_value())) {
    if (s.virtual_display) {
      env.progress(
          "virtual_display: no private display on this platform \u2014 recording the desktop");
    }
    return nullptr;
  }
  const Size size =
      s.virtual_display.value_or(Size{screen::kVirtualDisplayWidth, screen::kVirtualDisplayHeight});
  auto display = env.displays->StartPrivateDisplay(size.w, size.h);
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
  Recording(const Scenario& s, const RunEnv& env, const Workdir& w)
      : s_(s),
        env_(env),
        agent_(w.agent),
        failure_report_(w.failure),
        final_screen_(platform::pathJoin({w.own.path, "final-screen.png"})) {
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
    if (std::string fault = env_.displays->DisplayFault(); !fault.empty()) {
      return failed(Error(std::move(fault)));
    }
    const screen::WindowSet terminals = env_.windows->Terminals();
    if (auto st = launch(target); !st) return failed(std::move(st.error()));
    if (!findConsole(terminals)) return End::Interrupted;
    arrangeWindows(target);
    keepFocus();
    // A terminal's window appears before it has drawn anything worth recording.
    if (terminal_) pause(env_.timing.terminal_pause);
    if (interrupted()) return End::Interrupted;
    if (auto st = startCapture(target); !st) return failed(std::move(st.error()));
    if (s_.typed_prompt) typePrompt();
    if (interrupted()) return End::Interrupted;
    return waitForEnd();
  }

  // Stops the focus keeper and the capture (after the tail, when the wait
  // ended as planned), ends the console and runs post. Once. Gives how the
  // run ended after all: a capture that had ended on its own before it was
  // asked to stop recorded nothing the run could answer with.
  End windDown(End end) {
    if (wound_down_) return end;
    wound_down_ = true;
    keeper_.reset();
    if (capture_) {
      const bool planned = end == End::AgentDone || end == End::Deadline ||
                           end == End::AgentExited || end == End::AgentError;
      if (planned) pause(milliseconds(std::max<std::int64_t>(s_.tail_ms, 0)));
      auto ended = planned ? capture_->Ended() : std::nullopt;
      if (planned && !ended) takeFinalScreen();
      if (auto st = capture_->Stop(); !st && !ended) {
        env_.progress("screen stop: " + st.error().message());
      }
      if (ended) {
        failure_ = *ended ? Error("exit status 0") : std::move(ended->error());
        env_.progress("screen capture ended: " + failure_.message());
        end = End::CaptureEnded;
      }
    }
    if (session_) session_->KillTree();
    runCommands("post", s_.post);
    return end;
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
  // The lossless picture of the final screen, when one was taken ("" else).
  std::string finalScreen() const { return final_screen_taken_ ? final_screen_ : ""; }
  // Where the console was put on its monitor when no rule placed it.
  const std::optional<Rect>& placedConsole() const { return placed_; }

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
      if (auto st = env_.shell->Run(cmd, bound, cancelled); !st) {
        env_.progress(std::string(phase) + " command failed: " + cmd + " \u2014 " +
                      st.error().message() + " (continuing)");
      }
    }
  }

  Status launch(const Target& t) {
    const auto [x, y] = consolePosition(s_, t);
    auto launched = env_.launcher->Launch(agent_, x, y, env_.progress);
    if (!launched) return fail("launch console", std::move(launched.error()));
    session_ = std::move(*launched);
    return {};
  }

  // False when a request to stop came while looking.
  bool findConsole(const screen::WindowSet& terminals) {
    std::tie(console_, terminal_) = waitForConsoleWindow(env_, session_->PID(), session_->Title(),
                                                         terminals, env_.timing.console_timeout);
    if (interrupted()) return false;
    if (console_ == 0) {
      env_.progress("console window not located \u2014 falling back to title match");
      return true;
    }
    env_.progress("console " + env_.launcher->Describe(console_, terminal_) +
                  " title=" + text::quote(env_.windows->Title(console_)));
    session_->SetKillHwnd(console_);
    return true;
  }

  // Console rules now, every other rule in a task of its own that the run
  // does not wait for; a console no rule places goes where the platform puts it.
  void arrangeWindows(const Target& t) {
    const bool ruled = std::any_of(s_.window_layout.begin(), s_.window_layout.end(),
                                   [](const WindowLayout& r) { return r.match == "@console"; });
    const bool sized = s_.terminal.columns || s_.terminal.rows;
    if (!ruled && !sized && console_ != 0) {
      if (const auto r = env_.launcher->DefaultConsole(t.w, t.h)) {
        if (auto st = env_.windows->MoveAndSize(console_, t.ox + r->x, t.oy + r->y, r->w, r->h);
            !st) {
          env_.progress(std::string(env_.launcher->Words().move) + ": " + st.error().message());
        } else {
          placed_ = *r;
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
        env_.progress("console " + std::string(env_.launcher->Words().window) +
                      " unknown \u2014 skipping layout (window-position fallback disabled)");
      } else if (terminal_) {
        if (auto st = env_.windows->MoveAndSize(console_, rx, ry, rule.w, rule.h); !st) {
          env_.progress(std::string(env_.launcher->Words().move) + ": " + st.error().message());
        }
      } else if (auto st = env_.windows->Place(console_, rx, ry); !st) {
        env_.progress(std::string(env_.launcher->Words().place) + ": " + st.error().message());
      }
    }
  }

  void placeInBackground(const WindowLayout& rule, std::int64_t x, std::int64_t y) {
    // The task may outlive the run, so it owns copies of all it uses.
    std::thread([windows = env_.windows, report = env_.progress, rule, x, y,
                 timeout = placementTimeoutMs(s_.deadline_sec)] {
      if (auto st = windows->PlaceByTitle(rule.match, x, y, rule.w, rule.h, timeout); !st) {
        report("window-position " + text::quote(rule.match) + ": " + st.error().message());
      }
    }).detach();
  }

  void keepFocus() {
    if (console_ == 0) {
      env_.progress("console " + std::string(env_.launcher->Words().window) +
                    " unknown \u2014 skipping initial focus");
    } else if (s_.output_idx > 0) {
      env_.progress(std::string(env_.launcher->Words().no_keeper));
    } else {
      env_.windows->Focus(console_);
      if (!terminal_) env_.windows->Hide(screen::kAgentWindowTitle, true, console_);
      keeper_.emplace(sig_, env_.windows, console_, env_.timing.focus_period);
    }
  }

  // The capture, and the agent let go once it records.
  Status startCapture(const Target& t) {
    if (auto st = moveAsideEarlierVideo(); !st) return st;
    auto capture = env_.recorder->NewCapture(captureSpec(s_, t, env_));
    if (auto st = capture->Start(s_.output); !st) {
      return fail("start screen capture", std::move(st.error()));
    }
    capture_ = std::move(capture);
    deadline_ = deadlineFrom(Clock::now(), s_.deadline_sec);
    if (auto st = session_->Go(); !st) {
      env_.progress("start signal: " + st.error().message() + " (the agent starts within 30 s)");
    }
    return {};
  }

  // The prompt typed into the agent's input once the agent waits for it: its
  // first screen drawn and still for a moment. A window that never settles
  // (an animation) is typed into at the limit all the same.
  void typePrompt() {
    if (console_ == 0) {
      env_.progress("typed prompt: the console's window is unknown \u2014 nothing typed");
      return;
    }
    // The deadline counts from the capture's start, and ends the typing too.
    const std::function<bool()> cancelled = [this] {
      return interrupted() || Clock::now() >= deadline_;
    };
    if (!env_.keyboard->AwaitInput(console_, env_.timing.input_settle, env_.timing.input_limit,
                                   cancelled)) {
      if (cancelled()) return;
      env_.progress("typed prompt: the agent's screen did not settle within " +
                    std::to_string(env_.timing.input_limit.count() / 1000) +
                    " s \u2014 typing all the same");
    }
    env_.progress("typed prompt: typing into the agent's input");
    if (auto st = env_.keyboard->Type(console_, agent_.prompt, cancelled); !st) {
      if (!cancelled()) env_.progress("typed prompt: " + st.error().message());
      return;
    }
    env_.progress("typed prompt: sent");
  }

  // The poster shows the final screen as it was, lossless, framed on the
  // console: the video's last frame is compressed, and a display that no
  // longer answers must not hold the wind-down, so the picture is bounded.
  void takeFinalScreen() {
    if (!s_.poster || interrupted()) return;
    const auto give_up = Clock::now() + kFinalScreenBound;
    const std::function<bool()> cancelled = [this, give_up] {
      return interrupted() || Clock::now() >= give_up;
    };
    if (auto st = capture_->Screenshot(final_screen_, cancelled); !st) {
      env_.progress("final screen: " + st.error().message());
      return;
    }
    final_screen_taken_ = true;
  }

  // A video already at the output path would be taken for this run's should
  // the capture write nothing; it is the user's, so it is kept beside it
  // (<stem>.previous<ext>, replacing an older one there) rather than lost.
  Status moveAsideEarlierVideo() {
    const auto earlier = env_.workspace->Stat(s_.output);
    if (!earlier || !earlier->is_regular) return {};
    const std::string_view ext = platform::extension(s_.output);
    const std::string kept =
        s_.output.substr(0, s_.output.size() - ext.size()) + ".previous" + std::string(ext);
    if (auto st = env_.workspace->Rename(s_.output, kept); !st) {
      return fail("move the earlier " + s_.output + " aside to " + kept, std::move(st.error()));
    }
    env_.progress("output: the earlier " + s_.output + " was moved aside to " + kept);
    return {};
  }

  // Waits for the sentinel, the deadline, the agent's exit, the capture's
  // own end or a request to stop.
  End waitForEnd() {
    // Detached: it may still be waiting when the run returns, and owns what it uses.
    std::thread([session = session_, sig = sig_] {
      const std::optional<AgentExit> ended = session->Wait();
      if (!ended) return;  // a console that cannot tell: the sentinel or the deadline ends the wait
      {
        std::lock_guard lock(sig->mu);
        sig->agent_exit = *ended;
      }
      sig->set(&Signals::exited);
    }).detach();
    const auto deadline = deadline_;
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
    AgentExit ended;
    {
      std::lock_guard lock(sig_->mu);
      ended = sig_->agent_exit;
    }
    exit_code_ = ended.status;
    // A terminal that keeps the status leaves the wrapper script's record of it.
    if (!exit_code_ && ended.kept_by_terminal) exit_code_ = recordedExitStatus();
    if (exit_code_) {
      env_.progress("claude process exited (exit status " + std::to_string(*exit_code_) + ")");
    } else if (ended.kept_by_terminal) {
      env_.progress("claude process exited (its exit status stays with the terminal)");
    } else {
      env_.progress("claude process exited (without an exit status)");
    }
    // An agent that ends early (a flag it refuses, no account) says why on its
    // standard error, which the video shows only for a moment.
    if (agent_.error_output.empty()) return;
    if (const auto said = env_.workspace->Read(agent_.error_output)) {
      if (std::string last = lastLines(*said, 3); !last.empty()) {
        env_.progress("claude said before it exited: " + last);
      }
    }
  }

  std::optional<std::int64_t> recordedExitStatus() {
    if (agent_.exit_status.empty()) return std::nullopt;
    const auto record = env_.workspace->Read(agent_.exit_status);
    if (!record) return std::nullopt;
    const std::string_view digits = text::trimSpace(*record);
    std::int64_t status = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return status;
  }

  std::optional<End> onTick() {
    // Python helpers run from the pilotx tool set's virtual environment open
    // consoles titled with their interpreter (...\pilotx\Scripts\python.exe)
    // that pop up over the agent mid-run; they are hidden wherever they appear.
    env_.windows->Hide("pilotx\\Scripts\\python", false, 0);
    if (!terminal_) env_.windows->Hide(screen::kAgentWindowTitle, true, console_);
    if (const auto st = env_.workspace->Stat(agent_.sentinel); st && st->is_regular) {
      env_.progress("completion sentinel detected \u2014 agent finished");
      return End::AgentDone;
    }
    // The agent waits at its prompt after an API error, for as long as it is
    // let: the run ends here instead of at the deadline.
    if (agent_.completion == Completion::Hook) {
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

  const Scenario& s_;
  const RunEnv& env_;
  const AgentStart& agent_;
  const std::string failure_report_;  // where StopFailure reports (hook completion)
  std::string agent_error_;
  std::optional<std::int64_t> exit_code_;
  const std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();
  platform::InterruptWatch watch_;
  std::shared_ptr<AgentConsole> session_;
  screen::Hwnd console_ = 0;
  bool terminal_ = false;       // the console was found as a new terminal window
  std::optional<Rect> placed_;  // where it was put on its monitor without a rule
  std::optional<FocusKeeper> keeper_;
  std::unique_ptr<Capture> capture_;  // set while it records
  Clock::time_point deadline_;        // set once the capture runs
  const std::string final_screen_;    // where the picture of the final screen goes
  bool final_screen_taken_ = false;
  Error failure_{""};
  bool wound_down_ = false;
};

// What the agent did and said, placed on the video: the events of the
// result, of which the chapters and captions are made.
void placeSteps(const RunEnv& env, const Workdir& w, std::optional<std::int64_t> first_frame,
                Result& result) {
  if (!first_frame) {
    env.progress(
        "the capture did not say when its first frame was taken: no events, chapters or captions");
    return;
  }
  result.started_at = rfc3339(*first_frame);
  const auto transcript = env.workspace->Read(result.transcript);
  // The hooks say when each step began; the transcript only when it was
  // written down, which is all there is without them. What the agent said is
  // only in the transcript.
  if (w.agent.completion == Completion::Hook) {
    const auto log = env.workspace->Read(w.events);
    if (log) result.events = eventsFromHookLog(*log, *first_frame, w.agent.cwd);
    if (transcript)
      result.events = withMessages(std::move(result.events), *transcript, *first_frame);
  } else if (transcript) {
    const CompletionRequest request{.paragraph = completionParagraph(w.agent.sentinel),
                                    .command = completionCommand(w.agent.sentinel),
                                    .sentinel = w.agent.sentinel};
    result.events = eventsFromTranscript(*transcript, *first_frame, w.agent.cwd, request);
  }
  result.events = clampedToVideoStart(std::move(result.events));
}

// Where the console is in the video: its @console rule, or where the run put
// it without one, moved by the captured rectangle's corner; nothing when
// neither says.
std::optional<Rect> consoleInVideo(const Scenario& s, const std::optional<Rect>& placed) {
  const bool rect = s.capture_rect && s.capture_rect->w > 0 && s.capture_rect->h > 0;
  const std::int64_t ox = rect ? s.capture_rect->x : 0, oy = rect ? s.capture_rect->y : 0;
  for (const WindowLayout& rule : s.window_layout) {
    if (rule.match == "@console") return Rect{rule.x - ox, rule.y - oy, rule.w, rule.h};
  }
  if (placed) return Rect{placed->x - ox, placed->y - oy, placed->w, placed->h};
  return std::nullopt;
}

// The transcript copied beside the video (<output without extension>.jsonl),
// where it stays: the agent's own goes with the next run in the same folder.
// The agent's path where there is nothing to copy or the copy fails.
std::string keptTranscript(const RunEnv& env, const std::string& video,
                           const std::string& transcript) {
  const std::string copy = copies::besideVideo(video, {.extension = ".jsonl"});
  if (transcript.empty() || copy == video) return transcript;
  // An agent that wrote none (it never started its session) leaves nothing to keep.
  const auto text = env.workspace->Read(transcript);
  if (!text) return transcript;
  if (auto st = env.workspace->Write(copy, *text); !st) {
    env.progress("transcript: copy to " + copy + ": " + st.error().message());
    return transcript;
  }
  return copy;
}

// The answer: the interruption, the failure, or the finished video and its
// derived copies.
tapeloom::Expected<Result> finish(const Scenario& s, const RunEnv& env, End end,
                                  const Recording& recording, const Workdir& w,
                                  Clock::time_point started) {
  Error failure = recording.failure();
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  if (const std::string by = env.interrupts->By(); !by.empty()) {
    return std::unexpected(platform::interruptionError(by));
  }
  // Whatever else went wrong then followed from it (the console and the
  // capture end with their display).
  if (std::string fault = env.displays->DisplayFault(); !fault.empty()) return fail(fault);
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
                .transcript = env.agent_home->Transcript(w.agent.cwd, w.agent.session_id)};
  // A request to stop is answered now, not after the copies: they are given up.
  const std::function<bool()> cancelled = [&env] { return !env.interrupts->By().empty(); };
  placeSteps(env, w, recording.firstFrameMs(), result);
  result.transcript = keptTranscript(env, s.output, result.transcript);
  const copies::Video video{.path = s.output,
                            .length_ms = *length_ms,
                            .chapters = chaptersOf(result.events, *length_ms),
                            .cues = cuesOf(result.events, *length_ms),
                            .title = s.title,
                            .console = consoleInVideo(s, recording.placedConsole()),
                            .final_screen = recording.finalScreen()};
  result.copies = copies::makeCopies(
      video, {.social = s.social, .condense = s.condense, .gif = s.gif, .poster = s.poster},
      *env.copies, env.progress, cancelled);
  if (const std::string by = env.interrupts->By(); !by.empty()) {
    return std::unexpected(platform::interruptionError(by));
  }
  return result;
}

// The recording, from the private display to the answer.
tapeloom::Expected<Result> record(const Scenario& s, const RunEnv& env, const Workdir& w,
                                  Clock::time_point started) {
  // The private display serves the whole run, pre and post included, and ends
  // after everything that uses it (made first, it goes last).
  auto display = startPrivateDisplay(s, env);
  if (!display) return std::unexpected(std::move(display.error()));
  Recording recording(s, env, w);
  const End end = recording.windDown(recording.record());
  return finish(s, env, end, recording, w, started);
}

}  // namespace

// GCC 12 at -O3 takes the growth of this vector for an access past an empty
// array (-Warray-bounds), a false positive of its flow analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
json::Value toJson(const Result& r) {
  std::vector<json::Member> members;
  members.emplace_back("output", r.output);
  const copies::Made& c = r.copies;
  if (!c.social_output.empty()) members.emplace_back("social_output", c.social_output);
  members.emplace_back("duration_ms", r.duration_ms);
  members.emplace_back("exit_reason", r.exit_reason);
  if (r.agent_exit_code) members.emplace_back("agent_exit_code", *r.agent_exit_code);
  if (!r.agent_error.empty()) members.emplace_back("agent_error", r.agent_error);
  if (!r.transcript.empty()) members.emplace_back("transcript", r.transcript);
  if (!r.started_at.empty()) members.emplace_back("started_at", r.started_at);
  if (!c.captions.empty()) members.emplace_back("captions", c.captions);
  if (!r.started_at.empty()) {
    members.emplace_back("events", r.events.empty() ? json::Value() : toJson(r.events));
  }
  if (!c.condensed_output.empty()) {
    members.emplace_back("condensed_output", c.condensed_output);
    members.emplace_back("condensed_duration_ms", c.condensed_duration_ms);
  }
  if (!c.condensed_captions.empty())
    members.emplace_back("condensed_captions", c.condensed_captions);
  if (!c.gif_output.empty()) {
    members.emplace_back("gif_output", c.gif_output);
    members.emplace_back("gif_bytes", c.gif_bytes);
  }
  if (!c.poster_output.empty()) members.emplace_back("poster_output", c.poster_output);
  return json::Value::record(std::move(members));
}
#pragma GCC diagnostic pop

std::pair<screen::Hwnd, bool> waitForConsoleWindow(const RunEnv& env, std::uint32_t pid,
                                                   std::string_view title,
                                                   const screen::WindowSet& snapshot,
                                                   milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && env.interrupts->By().empty()) {
    if (const screen::Hwnd h = env.windows->NewTerminal(snapshot)) return {h, true};
    // A console window need not be its process's (Wine gives it to conhost.exe).
    if (!title.empty()) {
      if (const screen::Hwnd h = env.windows->Titled(title)) return {h, false};
    }
    if (pid != 0) {
      if (const screen::Hwnd h = env.windows->WindowOf(pid)) return {h, false};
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

tapeloom::Expected<Result> Run(const Scenario& s, const RunEnv& env) {
  const auto started = Clock::now();
  auto workdir = prepareWorkspace(s, env);
  if (!workdir) return std::unexpected(std::move(workdir.error()));
  // Xvfb's and FFmpeg's complaints, empty lines among them, are no progress
  // of the run's: standard error carries the progress events alone, and a
  // failure names the log where the programs had their say.
  const std::string log = copies::besideVideo(s.output, {.extension = ".log"});
  if (log == s.output) return record(s, env, *workdir, started);
  auto result = [&] {
    const auto logging = env.workspace->LogChildren(log);
    return record(s, env, *workdir, started);
  }();
  if (result) return result;
  if (const auto said = env.workspace->Stat(log); !said || !said->is_regular) return result;
  const Error& e = result.error();
  return std::unexpected(
      Error(e.message() + " (what the programs it started said is in " + log + ")", e.code()));
}

}  // namespace tapeloom::agent
