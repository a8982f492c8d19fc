#include "internal/agent/run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/actor/screen/screen.h"
#include "internal/agent/console.h"
#include "internal/agent/social.h"
#include "internal/agent/workspace.h"
#include "internal/platform/fs.h"
#include "internal/platform/stdio.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where the recording happens: the monitor's origin and size, and the output
// index for the Desktop Duplication capture.
struct Target {
  std::int64_t ox = 0, oy = 0, w = 1920, h = 1080;
  std::int64_t output_idx = 0;
};

Target chooseMonitor(const Scenario& s, const RunEnv& env) {
  Target t;
  const auto [pw, ph] = env.primaryMonitorSize();
  if (pw != 0 && ph != 0) {
    t.w = pw;
    t.h = ph;
  }
  t.output_idx = s.output_idx;
  if (s.output_idx <= 0) return t;
  std::vector<screen::MonitorInfo> others;
  for (const screen::MonitorInfo& m : env.monitorRects()) {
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
    env.progress("virtual display: output_idx=" + std::to_string(s.output_idx) + " monitor=(" +
                 std::to_string(m.X) + "," + std::to_string(m.Y) + " " + std::to_string(m.W) + "x" +
                 std::to_string(m.H) + ")");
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

// Runs the commands one after another. Once the run was interrupted no further
// pre command starts, and each post command gets a bounded time.
void runCommands(const RunEnv& env, std::string_view phase,
                 const std::vector<std::string>& commands) {
  for (const std::string& cmd : commands) {
    const bool interrupted = !env.interruptedBy().empty();
    if (interrupted && phase == "pre") return;
    env.progress(std::string(phase) + ": " + cmd);
    const auto bound = interrupted ? env.timing.interrupted_post : kNoBound;
    if (auto st = env.runShell(cmd, bound); !st) {
      env.progress(std::string(phase) + " command failed: " + cmd + " \u2014 " +
                   st.error().message() + " (continuing)");
    }
  }
}

// A one-shot broadcast for the focus keeper, and the one-slot exit queue: both
// are woken through one condition variable so the main loop can wait on the
// queue, its ticker and the deadline at once without spinning.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool exited = false;
  bool interrupted = false;
};

// The focus keeper runs from the focus step until the wind-down, on every way out.
class FocusKeeper {
 public:
  FocusKeeper(std::shared_ptr<Signals> sig, std::function<void(screen::Hwnd)> focus,
              screen::Hwnd hwnd, milliseconds period)
      : sig_(std::move(sig)) {
    thread_ = std::thread([sig = sig_, focus = std::move(focus), hwnd, period] {
      auto next = Clock::now() + period;
      std::unique_lock lock(sig->mu);
      while (!sig->cv.wait_until(lock, next, [&] { return sig->stop; })) {
        lock.unlock();
        focus(hwnd);
        lock.lock();
        next += period;
      }
    });
  }
  ~FocusKeeper() { stop(); }
  void stop() {
    {
      std::lock_guard lock(sig_->mu);
      sig_->stop = true;
    }
    sig_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Signals> sig_;
  std::thread thread_;
};

// Cleanup of the console session on every return after the launch.
struct SessionCleanup {
  std::shared_ptr<AgentConsole> session;
  ~SessionCleanup() { session->Cleanup(); }
};

Clock::time_point deadlineFrom(Clock::time_point start, std::int64_t seconds) {
  // A deadline of centuries is as good as none; keep the clock from overflowing.
  constexpr std::int64_t kMax = 100LL * 365 * 24 * 3600;
  return start + std::chrono::seconds(std::clamp<std::int64_t>(seconds, -kMax, kMax));
}

CaptureSpec captureSpec(const Scenario& s, const Target& t, const RunEnv& env) {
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

class SessionConsole : public AgentConsole {
 public:
  explicit SessionConsole(std::unique_ptr<ConsoleSession> s) : s_(std::move(s)) {}
  std::uint32_t PID() const override { return s_->PID(); }
  bool NoWait() const override { return s_->NoWait(); }
  void SetKillHwnd(screen::Hwnd hwnd) override { s_->SetKillHwnd(hwnd); }
  Status Wait() override { return s_->Wait(); }
  void KillTree() override { s_->KillTree(); }
  void Cleanup() override { s_->Cleanup(); }
  Status Go() override { return s_->Go(); }

 private:
  std::unique_ptr<ConsoleSession> s_;
};

class ActorRecorder : public Recorder {
 public:
  explicit ActorRecorder(screen::Actor a) : a_(std::move(a)) {}
  Status Start(const std::string& output) override { return a_.Start(output); }
  std::optional<Status> Ended() override { return a_.Ended(); }
  Status Stop() override { return a_.Stop(); }

 private:
  screen::Actor a_;
};

}  // namespace

RunEnv realRunEnv() {
  RunEnv env;
  env.defaultAgentCwd = defaultAgentCwd;
  env.makeDirs = platform::makeDirs;
  env.ensureTrusted = ensureTrusted;
  env.removeFile = platform::removeFile;
  env.statPath = platform::statPath;
  env.absolutePath = platform::absolutePath;
  env.clearAgentSessions = clearAgentSessions;
  env.runShell = runShell;
  env.primaryMonitorSize = screen::PrimaryMonitorSize;
  env.monitorRects = screen::MonitorRects;
  env.snapshotWindowsByClass = screen::SnapshotWindowsByClass;
  env.findNewWindowByClass = screen::FindNewWindowByClass;
  env.findWindowByPID = screen::FindWindowByPID;
  env.windowTitleByHandle = screen::WindowTitleByHandle;
  env.moveWindowByHandle = screen::MoveWindowByHandle;
  env.placeWindowByHandle = screen::PlaceWindowByHandle;
  env.moveWindow = screen::MoveWindow;
  env.forceFocusByHandle = screen::ForceFocusByHandle;
  env.hideWindowsByTitle = screen::HideWindowsByTitle;
  env.checkLaunch = CheckAgentCommandLine;
  env.wantsVirtualDisplay = screen::WantsVirtualDisplay;
  env.startVirtualDisplay = screen::StartVirtualDisplay;
  env.launch = [](const Scenario& s, const std::string& sentinel, std::int64_t x,
                  std::int64_t y) -> tapeloom::Result<std::shared_ptr<AgentConsole>> {
    auto session = LaunchClaudeInConsole(s, sentinel, x, y);
    if (!session) return std::unexpected(std::move(session.error()));
    return std::make_shared<SessionConsole>(std::move(*session));
  };
  env.newCapture = [](const CaptureSpec& c) -> std::unique_ptr<Recorder> {
    if (c.kind == CaptureSpec::Gdigrab) {
      return std::make_unique<ActorRecorder>(screen::NewGdigrab(c.x, c.y, c.w, c.h));
    }
    screen::Actor actor = c.kind == CaptureSpec::Region
                              ? screen::NewForRegion(c.output_idx, c.x, c.y, c.w, c.h)
                              : screen::NewForOutput(c.output_idx, c.w, c.h);
    // A region is relative to its output just as the whole output is; a backend
    // that records the whole desktop needs the output's place for both.
    actor.originX = c.origin_x;
    actor.originY = c.origin_y;
    return std::make_unique<ActorRecorder>(std::move(actor));
  };
  env.reframe = reframeForSocial;
  env.progress = progress;
  env.interruptedBy = platform::interruptedBy;
  env.onInterrupt = platform::onInterrupt;
  return env;
}

json::Value toJson(const Result& r) {
  std::vector<json::Member> members;
  members.emplace_back("output", r.output);
  if (!r.social_output.empty()) members.emplace_back("social_output", r.social_output);
  members.emplace_back("duration_ms", r.duration_ms);
  members.emplace_back("exit_reason", r.exit_reason);
  return json::Value::record(std::move(members));
}

void progress(std::string_view message) {
  std::string line = json::encode(json::Value::map({{"event", "progress"}, {"message", message}}));
  line += '\n';
  platform::writeStderr(line);
}

std::pair<screen::Hwnd, bool> waitForConsoleWindow(const RunEnv& env, std::uint32_t pid,
                                                   const screen::WindowSet& snapshot,
                                                   milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (env.interruptedBy && !env.interruptedBy().empty()) break;
    if (const screen::Hwnd h = env.findNewWindowByClass(kTerminalClass, snapshot)) return {h, true};
    if (pid != 0) {
      if (const screen::Hwnd h = env.findWindowByPID(pid)) return {h, false};
    }
    std::this_thread::sleep_for(env.timing.console_poll);
  }
  return {0, false};
}

tapeloom::Result<Result> Run(Scenario& s) {
  return Run(s, realRunEnv());
}

tapeloom::Result<Result> Run(Scenario& s, const RunEnv& env) {
  const auto started = Clock::now();
  // A request to stop from outside wakes every wait below; the run then winds
  // down as on its deadline, without the tail, and answers with an error.
  auto signals = std::make_shared<Signals>();
  const platform::InterruptWatch watch = env.onInterrupt([signals] {
    {
      std::lock_guard lock(signals->mu);
      signals->interrupted = true;
    }
    signals->cv.notify_all();
  });
  const auto interrupted = [&] { return fail("interrupted by " + env.interruptedBy()); };

  // Preparation.
  if (s.cwd.empty()) s.cwd = env.defaultAgentCwd();
  // Everything that names the folder to others (the trust entry, the sentinel in
  // the agent's request, the terminal's script) must mean the same folder from
  // wherever it is read, so a relative folder is made absolute here.
  s.cwd = env.absolutePath(s.cwd);
  // What the agent cannot be given whole is refused before anything starts.
  if (auto st = checkAgentCwd(s.cwd); !st) return fail("agent cwd", std::move(st.error()));
  const std::string sentinel = platform::pathJoin({s.cwd, kSentinelName});
  s.prompt = appendCompletionInstruction(s.prompt, sentinel);
  if (auto st = env.checkLaunch(s); !st) return fail("launch console", std::move(st.error()));
  if (auto st = env.makeDirs(s.cwd); !st) return fail("create agent cwd", std::move(st.error()));
  env.progress("agent cwd (isolated): " + s.cwd);
  if (auto st = env.ensureTrusted(s.cwd); !st) {
    env.progress("pre-trust cwd failed: " + st.error().message() +
                 " (trust dialog may block the run)");
  }
  // Files of an earlier run that must be gone before this one launches.
  const auto removeStale = [&](const std::string& path) -> Status {
    auto removed = env.removeFile(path);
    if (!env.statPath(path)) return {};
    return removed ? fail(path + " is still there") : removed;
  };
  // Only the agent may make the sentinel: whatever stands at its path now
  // (a folder, a file that cannot be deleted) would end the run at once.
  if (auto st = removeStale(sentinel); !st)
    return fail("remove old sentinel", std::move(st.error()));
  // A start signal left by an earlier run would let the agent start before
  // the capture does.
  if (auto st = removeStale(platform::pathJoin({s.cwd, kGoName})); !st) {
    env.progress("remove old start signal: " + st.error().message() +
                 " (the video may miss the agent's first screen)");
  }
  env.clearAgentSessions(s.cwd);
  // The private display serves the whole run, pre and post included, and ends
  // after everything that uses it (declared first, it is destroyed last).
  std::unique_ptr<screen::VirtualDisplay> display;
  if (env.wantsVirtualDisplay(s.virtual_display.has_value())) {
    const Size size = s.virtual_display.value_or(
        Size{screen::kVirtualDisplayWidth, screen::kVirtualDisplayHeight});
    auto started = env.startVirtualDisplay(size.w, size.h);
    if (!started) return fail("virtual display", std::move(started.error()));
    display = std::move(*started);
    env.progress("virtual display: " + display->Describe());
  } else if (s.virtual_display) {
    env.progress(
        "virtual_display: no private display on this platform \u2014 recording the desktop");
  }
  runCommands(env, "pre", s.pre);
  if (!env.interruptedBy().empty()) return interrupted();

  // Target monitor and console position.
  const Target target = chooseMonitor(s, env);
  const auto [cx, cy] = consolePosition(s, target);

  // Launch.
  const screen::WindowSet snapshot = env.snapshotWindowsByClass(kTerminalClass);
  auto launched = env.launch(s, sentinel, cx, cy);
  if (!launched) return fail("launch console", std::move(launched.error()));
  const std::shared_ptr<AgentConsole> session = *launched;
  const SessionCleanup cleanup{session};
  // Interrupted before the capture runs: the console is ended and post runs.
  const auto abandon = [&]() -> tapeloom::Result<Result> {
    session->KillTree();
    runCommands(env, "post", s.post);
    return interrupted();
  };
  const auto [console, terminal] =
      waitForConsoleWindow(env, session->PID(), snapshot, env.timing.console_timeout);
  if (!env.interruptedBy().empty()) return abandon();
  if (console == 0) {
    env.progress("console window not located \u2014 falling back to title match");
  } else {
    env.progress("console hwnd=" + std::to_string(console) +
                 " wt=" + (terminal ? "true" : "false") +
                 " title=" + text::quote(env.windowTitleByHandle(console)));
    if (session->NoWait()) session->SetKillHwnd(console);
  }

  // Window arrangement: console rules now, every other rule in a task of its own.
  for (const WindowLayout& rule : s.window_layout) {
    const std::int64_t rx = rule.x + target.ox, ry = rule.y + target.oy;
    if (rule.match == "@console") {
      if (console == 0) {
        env.progress(
            "console hwnd unknown \u2014 skipping layout (window-position fallback disabled)");
      } else if (terminal) {
        if (auto st = env.moveWindowByHandle(console, rx, ry, rule.w, rule.h); !st) {
          env.progress("console move-by-handle (wt): " + st.error().message());
        }
      } else if (auto st = env.placeWindowByHandle(console, rx, ry); !st) {
        env.progress("console place-by-handle: " + st.error().message());
      }
      continue;
    }
    // The task may outlive Run, so it owns copies of all it uses.
    const std::int64_t timeout = s.deadline_sec > INT64_MAX / 1000   ? INT64_MAX
                                 : s.deadline_sec < INT64_MIN / 1000 ? INT64_MIN
                                                                     : s.deadline_sec * 1000;
    std::thread([move = env.moveWindow, report = env.progress, rule, rx, ry, timeout] {
      if (auto st = move(rule.match, rx, ry, rule.w, rule.h, timeout); !st) {
        report("window-position " + text::quote(rule.match) + ": " + st.error().message());
      }
    }).detach();
  }

  // Focus.
  std::optional<FocusKeeper> keeper;
  if (console == 0) {
    env.progress("console hwnd unknown \u2014 skipping initial focus");
  } else if (s.output_idx > 0) {
    env.progress("virtual display: skipping force-focus keeper (no occlusion on isolated output)");
  } else {
    env.forceFocusByHandle(console);
    if (!terminal) env.hideWindowsByTitle("claude", true, console);
    keeper.emplace(signals, env.forceFocusByHandle, console, env.timing.focus_period);
  }
  if (terminal) {
    std::unique_lock lock(signals->mu);
    signals->cv.wait_for(lock, env.timing.terminal_pause, [&] { return signals->interrupted; });
  }
  if (!env.interruptedBy().empty()) return abandon();

  // Capture. A fresh machine has no folder for the video yet.
  if (auto st = env.makeDirs(platform::dirName(s.output)); !st) {
    session->KillTree();
    return fail("create output folder", std::move(st.error()));
  }
  const std::unique_ptr<Recorder> capture = env.newCapture(captureSpec(s, target, env));
  if (auto st = capture->Start(s.output); !st) {
    session->KillTree();
    return fail("start screen capture", std::move(st.error()));
  }
  if (auto st = session->Go(); !st) {
    env.progress("start signal: " + st.error().message() + " (the agent starts within 30 s)");
  }

  // Wait for the sentinel, the deadline, the agent's exit or a request to stop.
  if (!session->NoWait()) {
    // Detached: it may still be waiting when Run returns, and owns what it uses.
    std::thread([session, signals] {
      (void)session->Wait();
      {
        std::lock_guard lock(signals->mu);
        signals->exited = true;
      }
      signals->cv.notify_all();
    }).detach();
  }
  const auto deadline = deadlineFrom(Clock::now(), s.deadline_sec);
  auto next_tick = Clock::now() + env.timing.tick;
  std::string reason;
  Error capture_end("");
  while (reason.empty()) {
    bool exited = false, stopped = false;
    {
      std::unique_lock lock(signals->mu);
      signals->cv.wait_until(lock, std::min(next_tick, deadline),
                             [&] { return signals->exited || signals->interrupted; });
      exited = signals->exited;
      stopped = signals->interrupted;
    }
    const auto now = Clock::now();
    if (stopped) {
      env.progress("interrupted by " + env.interruptedBy() + " \u2014 stopping the recording");
      reason = "interrupted";
    } else if (exited) {
      env.progress("claude process exited");
      reason = "agent_exited";
    } else if (now >= deadline) {
      env.progress("deadline " + std::to_string(s.deadline_sec) +
                   "s hit \u2014 killing console tree");
      reason = "deadline";
    } else if (now >= next_tick) {
      next_tick += env.timing.tick;
      env.hideWindowsByTitle("pilotx\\Scripts\\python", false, 0);
      if (!terminal) env.hideWindowsByTitle("claude", true, console);
      if (const auto st = env.statPath(sentinel); st && st->is_regular) {
        env.progress("completion sentinel detected \u2014 agent finished");
        reason = "agent_done";
      } else if (auto ended = capture->Ended()) {
        // Nothing is being recorded any more: waiting on would only end in a
        // run without a video.
        capture_end = *ended ? Error("exit status 0") : std::move(ended->error());
        env.progress("screen capture ended: " + capture_end.message());
        reason = "capture_ended";
      }
    }
  }

  // Wind-down, in this order.
  if (keeper) keeper->stop();
  if (reason != "interrupted") {
    std::this_thread::sleep_for(milliseconds(std::max<std::int64_t>(s.tail_ms, 0)));
  }
  if (auto st = capture->Stop(); !st) env.progress("screen stop: " + st.error().message());
  session->KillTree();
  runCommands(env, "post", s.post);
  if (!env.interruptedBy().empty()) return interrupted();
  if (reason == "capture_ended") return fail("screen capture ended early", std::move(capture_end));
  // An exit status of FFmpeg alone does not say whether a video is there.
  if (const auto video = env.statPath(s.output); !video || !video->is_regular || video->size == 0) {
    return fail("recording not written: " + s.output + " is missing or empty");
  }
  Result result{s.output, "",
                std::chrono::duration_cast<milliseconds>(Clock::now() - started).count(), reason};
  if (s.social && !s.social->format.empty()) {
    env.progress("social reframe: format=" + s.social->format);
    if (auto out = env.reframe(s.output, s.social->format, s.social->crop); !out) {
      env.progress("social reframe failed: " + out.error().message());
    } else {
      env.progress("social output: " + *out);
      result.social_output = *out;
    }
  }
  return result;
}

}  // namespace tapeloom::agent
