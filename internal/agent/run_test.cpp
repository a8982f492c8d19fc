#include "internal/agent/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/batch.h"
#include "internal/agent/workspace.h"
#include "internal/copies/captions.h"
#include "internal/doctor/doctor.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/verify/verify.h"

namespace tapeloom::agent {
namespace {

using std::chrono::milliseconds;

const std::string kSentinel = platform::pathJoin({"/work", ".tapeloom-done"});
const std::string kWriteSettings = "write " + platform::pathJoin({"/run", "settings.json"});
constexpr std::string_view kHelper = "/opt/tapeloom/tapeloom-helper";

// The run's outside world in every role, recorded. Every call leaves a line in
// calls(); the fields set before the run decide what the fakes answer. What
// happens "later" (the agent finishing, a request to stop) is tied to a call
// the run makes, never to a clock. The run's detached helpers may outlive a
// test: they share ownership of the world.
class FakeWorld : public Workspace,
                  public AgentHome,
                  public Shell,
                  public Displays,
                  public Windows,
                  public Launcher,
                  public Keyboard,
                  public Recorder,
                  public Interrupts,
                  public copies::Makers,
                  public Readiness,
                  public std::enable_shared_from_this<FakeWorld> {
 public:
  // --- what the world looks like ---
  std::pair<std::int64_t, std::int64_t> primary{2560, 1440};
  std::vector<screen::MonitorInfo> monitors;
  screen::Hwnd terminal_window = 0;  // found as a new terminal window
  screen::Hwnd process_window = 0;   // found as a window of the agent's process
  // The console's title as it was started with it, and the window that has
  // that title (Wine's console window is no process's of the run).
  std::string console_title;
  screen::Hwnd titled_window = 0;
  bool no_wait = false;         // the terminal route
  bool agent_finishes = false;  // once let go, the agent writes the sentinel
  bool agent_exits = false;     // once let go, the agent's process ends
  // How the waited process ends when the agent exits: its exit status, or
  // another failure (a signal) for nothing; and whether that process is the
  // agent itself rather than a terminal around it.
  std::optional<std::int64_t> agent_status = 0;
  bool console_is_agent = true;
  // What the wrapper script records of an agent that exits behind a terminal:
  // its exit status (nothing: no record) and its standard error.
  std::optional<std::string> exit_record;
  std::string agent_stderr;
  std::string agent_fails;  // once let go, its StopFailure hook reports this input
  std::string launch_error, capture_start_error, capture_stop_error, reframe_error, mkdir_error,
      check_error, capture_ends_error, display_error;
  bool no_desktop = false;       // the machine has no display of its own
  bool private_displays = true;  // the platform can make one (not on Windows)
  std::set<std::string> failing_commands;
  std::set<std::string> files;                  // regular files, as the fake file system has them
  std::set<std::string> folders;                // folders at paths where files are expected
  std::set<std::string> stuck;                  // files that cannot be deleted
  std::map<std::string, std::string> contents;  // what was written to files
  bool capture_writes = true;                   // the capture leaves a video at the output path
  std::string video_error;                      // what the finished video's check finds wrong
  std::int64_t video_ms = 10000;                // the finished video's length
  std::optional<std::int64_t> first_frame_ms;   // when the capture says its first frame was
  std::string chapters_error;                   // what writing the chapters meets
  std::vector<Chapter> chapters;                // as the run wrote them into the video
  std::string transcript_text;                  // what the agent's transcript holds
  std::string condense_error;                   // what making the condensed copy meets
  std::string screenshot_error;                 // what the picture of the final screen meets
  std::string claim_error;                      // another run holds the working folder
  std::string helper_error;                     // tapeloom-helper is not beside tapeloom
  std::string display_fault;    // what goes wrong with the display server once the agent runs
  bool display_silent = false;  // ... or from the start: it never answers
  std::string interrupt_at;     // a request to stop arrives as the run makes this call
  std::string empty_error;      // what emptying the default working folder meets
  std::string missing_program;  // the one program of the run's that is not installed
  bool signed_in = true;        // doctor's sign-in check passes
  std::optional<bool> located_display_server;  // whether the display server was looked for
  bool asked_sign_in = false;
  bool input_settles = true;    // the agent's first screen settles (typed prompt)
  std::string typed;            // what was typed into the console
  bool endless_typing = false;  // the typing ends only when the run stops it
  milliseconds terminal_pause{20};

  // --- what the run did ---
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t indexOf(const std::string& call) {
    const auto c = calls();
    return static_cast<std::size_t>(std::find(c.begin(), c.end(), call) - c.begin());
  }
  bool called(const std::string& call) { return indexOf(call) < calls().size(); }
  std::size_t count(const std::string& call) {
    const auto c = calls();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), call));
  }
  // For a call that one of the run's detached tasks makes.
  bool awaitCall(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }
  AgentStart agent;  // as the launcher was last handed it
  CaptureSpec capture;
  std::pair<std::int64_t, std::int64_t> launched_at{-99, -99};

  RunEnv env() {
    const auto self = shared_from_this();
    RunEnv e{.workspace = self,
             .agent_home = self,
             .shell = self,
             .displays = self,
             .windows = self,
             .launcher = self,
             .keyboard = self,
             .recorder = self,
             .interrupts = self,
             .copies = self,
             .readiness = self};
    e.progress = [self](std::string_view m) {
      std::lock_guard lock(self->mu_);
      self->events_.emplace_back(m);
    };
    e.timing = {.console_timeout = milliseconds(60),
                .console_poll = milliseconds(5),
                .terminal_pause = terminal_pause,
                .tick = milliseconds(40),
                .focus_period = milliseconds(10)};
    return e;
  }

  // --- Workspace ---
  std::string DefaultCwd() override { return note("defaultAgentCwd"), "/default/cwd"; }
  std::string Absolute(const std::string& p) override {
    return p.starts_with("rel") ? "/abs/" + p : p;
  }
  Status MakeDirs(const std::string& d) override {
    note("makeDirs " + d);
    if (!mkdir_error.empty()) return fail(mkdir_error);
    return {};
  }
  tapeloom::Expected<platform::FileLock> Claim(const std::string& d) override {
    note("claim " + d);
    if (!claim_error.empty()) return fail(claim_error);
    return platform::FileLock(std::make_shared<Released>(shared_from_this()));
  }
  Status Remove(const std::string& f) override {
    note("removeFile " + f);
    std::lock_guard lock(mu_);
    if (folders.contains(f)) return fail("is a directory");
    if (stuck.contains(f)) return fail("permission denied");
    if (files.erase(f) == 0) return fail("no such file or directory");
    return {};
  }
  Status Rename(const std::string& from, const std::string& to) override {
    note("rename " + from + " " + to);
    std::lock_guard lock(mu_);
    if (stuck.contains(from)) return fail("permission denied");
    if (files.erase(from) == 0) return fail("no such file or directory");
    files.insert(to);
    return {};
  }
  tapeloom::Expected<OwnFolder> RunFolder() override {
    note("runFolder");
    return OwnFolder{"/run", std::make_shared<Released>(shared_from_this(), "runFolder gone")};
  }
  std::shared_ptr<void> LogChildren(const std::string& path) override {
    note("log children to " + path);
    return std::make_shared<Released>(shared_from_this(), "log closed");
  }
  Status Write(const std::string& f, const std::string& text) override {
    note("write " + f);
    std::lock_guard lock(mu_);
    files.insert(f);
    contents[f] = text;
    return {};
  }
  tapeloom::Expected<std::string> Read(const std::string& f) override {
    note("read " + f);
    std::lock_guard lock(mu_);
    if (!contents.contains(f)) return fail("no such file or directory");
    return contents[f];
  }
  tapeloom::Expected<std::size_t> Empty(const std::string& d) override {
    note("empty " + d);
    std::lock_guard lock(mu_);
    if (!empty_error.empty()) return fail(empty_error);
    return std::erase_if(files, [&](const std::string& f) { return f.starts_with(d + "/"); });
  }
  tapeloom::Expected<platform::FileInfo> Stat(const std::string& f) override {
    note("stat " + f);
    std::lock_guard lock(mu_);
    if (folders.contains(f)) return platform::FileInfo{.is_dir = true};
    if (files.contains(f)) return platform::FileInfo{.is_regular = true, .size = 1};
    return fail("no such file or directory");
  }

  // --- AgentHome ---
  Status Trust(const std::string& d) override { return note("ensureTrusted " + d), Status(); }
  void ClearSessions(const std::string& d, const Progress& report) override {
    note("clearAgentSessions " + d);
    report("cleared 1 previous agent session(s) from " + d);
  }
  std::string Transcript(const std::string& cwd, const std::string& session) override {
    const std::string path = cwd + "/transcripts/" + session + ".jsonl";
    std::lock_guard lock(mu_);
    if (!transcript_text.empty()) contents[path] = transcript_text;
    return path;
  }

  // --- Shell ---
  Status Run(const std::string& c, milliseconds bound, std::function<bool()> cancelled) override {
    note("shell " + c + (bound == kNoBound ? "" : " bounded"));
    // A request to stop that came while the command ran ends it.
    if (cancelled && cancelled()) return fail("ended: the run was interrupted");
    if (failing_commands.contains(c)) return fail("exit status 1");
    return {};
  }

  // --- Displays ---
  std::pair<std::int64_t, std::int64_t> PrimarySize() override { return primary; }
  std::vector<screen::MonitorInfo> Monitors() override { return monitors; }
  std::string DisplayFault() override {
    if (display_silent) return "the X display :9 does not answer";
    return called("go") ? display_fault : "";
  }
  bool WantsPrivateDisplay(bool asked) override {
    return private_displays && (asked || no_desktop);
  }
  tapeloom::Expected<std::unique_ptr<screen::VirtualDisplay>> StartPrivateDisplay(
      std::int64_t w, std::int64_t h) override {
    note("display.start " + nums({w, h}));
    if (!display_error.empty()) return fail(display_error);
    return std::make_unique<Display>(shared_from_this(), w, h);
  }

  // --- Windows ---
  screen::WindowSet Terminals() override { return note("snapshot"), screen::WindowSet{}; }
  screen::Hwnd NewTerminal(const screen::WindowSet&) override {
    return note("look for the console"), terminal_window;
  }
  screen::Hwnd WindowOf(std::uint32_t) override { return process_window; }
  screen::Hwnd Titled(std::string_view title) override {
    return title == console_title ? titled_window : 0;
  }
  std::string Title(screen::Hwnd) override { return "Agent \"console\""; }
  Status MoveAndSize(screen::Hwnd h, std::int64_t x, std::int64_t y, std::int64_t w,
                     std::int64_t hh) override {
    return note("moveByHandle " + std::to_string(h) + " " + nums({x, y, w, hh})), Status();
  }
  Status Place(screen::Hwnd h, std::int64_t x, std::int64_t y) override {
    return note("placeByHandle " + std::to_string(h) + " " + nums({x, y})), Status();
  }
  Status PlaceByTitle(std::string_view m, std::int64_t x, std::int64_t y, std::int64_t w,
                      std::int64_t h, std::int64_t t) override {
    note("moveWindow " + std::string(m) + " " + nums({x, y, w, h, t}));
    return fail("window not found within " + std::to_string(t) + "ms: " + std::string(m));
  }
  void Focus(screen::Hwnd h) override { note("focus " + std::to_string(h)); }
  void Hide(std::string_view t, bool exact, screen::Hwnd except) override {
    note("hide " + std::string(t) + (exact ? " exact " : " contains ") + std::to_string(except));
  }

  // --- Launcher ---
  Status Check(const AgentStart& a) override {
    note("checkLaunch");
    agent = a;
    if (!check_error.empty()) return fail(check_error);
    return {};
  }
  tapeloom::Expected<std::string> Helper() override {
    note("locate helper");
    if (!helper_error.empty()) return fail(helper_error);
    return std::string(kHelper);
  }
  tapeloom::Expected<std::shared_ptr<AgentConsole>> Launch(const AgentStart& a, std::int64_t x,
                                                           std::int64_t y,
                                                           const Progress& report) override {
    note("launch");
    launched_at = {x, y};
    agent = a;
    report("launched at " + nums({x, y}));
    if (!launch_error.empty()) return fail(launch_error);
    return std::make_shared<Console>(shared_from_this(), a.sentinel);
  }
  // Windows' words, as the run's lines have them there.
  std::string Describe(screen::Hwnd window, bool terminal) override {
    return "hwnd=" + std::to_string(window) + " wt=" + (terminal ? "true" : "false");
  }
  const ConsoleWords& Words() override {
    static const ConsoleWords words{
        .window = "hwnd",
        .other_monitor = "virtual display",
        .no_keeper =
            "virtual display: skipping force-focus keeper (no occlusion on isolated output)",
        .move = "console move-by-handle (wt)",
        .place = "console place-by-handle"};
    return words;
  }
  std::optional<Rect> DefaultConsole(std::int64_t w, std::int64_t h) override {
    if (!default_console) return std::nullopt;
    return Rect{.x = w / 20, .y = h / 20, .w = w * 9 / 10, .h = h * 9 / 10};
  }
  bool default_console = false;  // Windows leaves an unplaced console where it opens

  // --- Keyboard ---
  bool AwaitInput(screen::Hwnd window, milliseconds, milliseconds,
                  const std::function<bool()>&) override {
    note("await input " + std::to_string(window));
    return input_settles;
  }
  Status Type(screen::Hwnd window, std::string_view text,
              const std::function<bool()>& cancelled) override {
    note("type " + std::to_string(window));
    {
      std::lock_guard lock(mu_);
      typed = text;
    }
    // A person typing for ever: only the run stops it.
    for (int i = 0; endless_typing && i < 500 && !cancelled(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (endless_typing) return fail("typing stopped");
    return {};
  }

  // --- Recorder ---
  std::unique_ptr<agent::Capture> NewCapture(const CaptureSpec& c) override {
    capture = c;
    return std::make_unique<Capture>(shared_from_this());
  }
  tapeloom::Expected<std::int64_t> Check(const std::string& v) override {
    note("check " + v);
    if (!video_error.empty()) return fail(video_error);
    return video_ms;
  }

  // --- Makers (of the copies; Remove is the workspace's above) ---
  Status AddChapters(const std::string& v, const std::vector<Chapter>& c,
                     const std::function<bool()>&) override {
    note("chapters " + v);
    if (!chapters_error.empty()) return fail(chapters_error);
    chapters = c;
    return {};
  }
  Status WriteCaptions(const std::string& out, const std::vector<copies::Cue>& c) override {
    return Write(out, copies::webVtt(c));
  }
  tapeloom::Expected<copies::Gif> MakeGif(const copies::Frames& from, const std::string& out,
                                          const GifConfig& l,
                                          const std::function<bool()>&) override {
    note("gif " + from.video + " " + out + " " + std::to_string(l.width) + " " +
         std::to_string(from.keep.cuts.size()) + " cuts");
    return copies::Gif{12345, l.width, l.fps};
  }
  Status MakePoster(copies::PosterFrom, const std::string& from, const std::optional<Rect>&,
                    const std::string& out, const std::function<bool()>&) override {
    return note("poster " + from + " " + out), Status();
  }
  // A screen that never changes: one still, from the start.
  tapeloom::Expected<copies::Screens> FindScreens(const std::string& v, std::int64_t length_ms,
                                                  bool, const std::function<bool()>&) override {
    note("screens " + v);
    return copies::Screens{.stills = {{0, length_ms / 1000.0}}};
  }
  tapeloom::Expected<copies::Condensed> Condense(const std::string& v, const std::string& out,
                                                 std::int64_t length_ms,
                                                 const copies::Timeline& keep,
                                                 const std::vector<Chapter>& c,
                                                 const std::optional<copies::Beside>&,
                                                 const std::function<bool()>&) override {
    std::string cuts;
    for (const copies::Cut& cut : keep.cuts)
      cuts += " " + nums({std::llround(cut.from_s * 1000), std::llround(cut.to_s * 1000)});
    note("condense " + v + " " + out + cuts);
    if (!condense_error.empty()) return fail(condense_error);
    return copies::Condensed{copies::condensedLengthMs(keep, length_ms),
                             copies::condensedChapters(keep, length_ms, c), keep};
  }
  Status Reframe(const std::string& v, const std::string&, const std::string& f,
                 const std::optional<Rect>& crop, std::int64_t, const copies::Look& look,
                 const std::function<bool()>& cancelled) override {
    note("reframe " + v + " " + f);
    if (crop) note("reframe crop " + nums({crop->x, crop->y, crop->w, crop->h}));
    if (!look.title.empty()) note("reframe title " + look.title);
    if (cancelled()) {
      note("reframe given up");
      return fail("ended: the run was interrupted");
    }
    if (!reframe_error.empty()) return fail(reframe_error);
    return {};
  }

  // --- Readiness ---
  // Not among calls(): a run's calls are what it does to the world, and these
  // only look.
  std::vector<Need> Programs(bool private_display) override {
    located_display_server = private_display;
    std::vector<Need> checks;
    for (const char* name : {"ffmpeg", "ffprobe", "claude", "xterm"}) {
      checks.push_back({.name = name, .ok = true, .detail = std::string("/usr/bin/") + name});
    }
    if (private_display) checks.push_back({.name = "xvfb", .ok = true, .detail = "/usr/bin/Xvfb"});
    for (Need& c : checks) {
      if (c.name != missing_program) continue;
      c = {.name = c.name, .detail = c.name + " not found on PATH", .fix = "install " + c.name};
    }
    return checks;
  }
  Need SignedIn() override {
    asked_sign_in = true;
    if (signed_in) return {.name = "claude-onboarding", .ok = true, .detail = "/home/.claude.json"};
    return {.name = "claude-onboarding",
            .detail = "/home/.claude.json does not say hasCompletedOnboarding",
            .fix = "run claude once and sign in"};
  }

  // --- Interrupts ---
  std::string By() override {
    std::lock_guard lock(mu_);
    return interrupted_by_;
  }
  platform::InterruptWatch Watch(std::function<void()> f) override {
    auto watch = std::make_shared<std::function<void()>>(std::move(f));
    std::lock_guard lock(mu_);
    on_interrupt_ = watch;
    return platform::InterruptWatch(watch);
  }

 private:
  // The agent's console. Its process ends when the agent exits or the console
  // is ended, whichever comes first.
  struct Console : AgentConsole {
    Console(std::shared_ptr<FakeWorld> w, std::string sentinel)
        : w(std::move(w)), sentinel(std::move(sentinel)) {}
    std::uint32_t PID() const override { return 4242; }
    std::string Title() const override { return w->console_title; }
    void SetKillHwnd(screen::Hwnd h) override { w->note("setKillHwnd " + std::to_string(h)); }
    // Through the terminal no process stands for the agent.
    std::optional<AgentExit> Wait() override {
      if (w->no_wait) return std::nullopt;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended; });
      if (!w->console_is_agent) return AgentExit{.kept_by_terminal = true};
      return AgentExit{.status = w->agent_status};
    }
    void KillTree() override {
      w->note("killTree");
      end();
    }
    void Cleanup() override { w->note("cleanup"); }
    Status Go() override {
      w->note("go");
      if (w->agent_finishes) {
        std::lock_guard lock(w->mu_);
        w->files.insert(sentinel);
      }
      if (!w->agent_fails.empty()) {
        const std::string report = platform::pathJoin({"/run", "agent-error.json"});
        std::lock_guard lock(w->mu_);
        w->files.insert(report);
        w->contents[report] = w->agent_fails;
      }
      if (w->agent_exits) {
        std::lock_guard lock(w->mu_);
        if (w->exit_record) {
          w->files.insert(w->agent.exit_status);
          w->contents[w->agent.exit_status] = *w->exit_record;
        }
        if (!w->agent_stderr.empty()) {
          w->files.insert(w->agent.error_output);
          w->contents[w->agent.error_output] = w->agent_stderr;
        }
      }
      if (w->agent_exits) end();
      return {};
    }
    void end() {
      {
        std::lock_guard lock(mu);
        ended = true;
      }
      cv.notify_all();
    }
    std::shared_ptr<FakeWorld> w;
    std::string sentinel;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  struct Released {
    explicit Released(std::shared_ptr<FakeWorld> w, std::string what = "release")
        : w(std::move(w)), what(std::move(what)) {}
    ~Released() { w->note(what); }
    std::shared_ptr<FakeWorld> w;
    std::string what;
  };
  struct Display : screen::VirtualDisplay {
    Display(std::shared_ptr<FakeWorld> w, std::int64_t width, std::int64_t height)
        : w(std::move(w)), width(width), height(height) {}
    ~Display() override { w->note("display.end"); }
    std::string Describe() const override {
      return "Fake :9 " + std::to_string(width) + "x" + std::to_string(height);
    }
    std::shared_ptr<FakeWorld> w;
    std::int64_t width, height;
  };
  struct Capture : agent::Capture {
    explicit Capture(std::shared_ptr<FakeWorld> w) : w(std::move(w)) {}
    Status Start(const std::string& out) override {
      w->note("capture.start " + out);
      if (!w->capture_start_error.empty()) return fail(w->capture_start_error);
      std::lock_guard lock(w->mu_);
      if (w->capture_writes) w->files.insert(out);
      return {};
    }
    std::optional<Status> Ended() override {
      if (w->capture_ends_error.empty()) return std::nullopt;
      return fail(w->capture_ends_error);
    }
    Status Screenshot(const std::string& out, const std::function<bool()>&) override {
      w->note("capture.screenshot " + out);
      if (!w->screenshot_error.empty()) return fail(w->screenshot_error);
      std::lock_guard lock(w->mu_);
      w->files.insert(out);
      return {};
    }
    Status Stop() override {
      w->note("capture.stop");
      if (!w->capture_stop_error.empty()) return fail(w->capture_stop_error);
      return {};
    }
    std::optional<std::int64_t> FirstFrameMs() override { return w->first_frame_ms; }
    std::shared_ptr<FakeWorld> w;
  };

  // Records the call; the one named by interrupt_at brings the request to
  // stop, as the platform delivers it: the name first, then the callback.
  void note(std::string call) {
    std::shared_ptr<std::function<void()>> deliver;
    {
      std::lock_guard lock(mu_);
      if (!interrupt_at.empty() && call == interrupt_at && interrupted_by_.empty()) {
        interrupted_by_ = "SIGTERM";
        deliver = on_interrupt_;
      }
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
    if (deliver) (*deliver)();
  }
  static std::string nums(std::initializer_list<std::int64_t> v) {
    std::string out;
    for (std::int64_t n : v) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_, events_;
  std::string interrupted_by_;
  std::shared_ptr<std::function<void()>> on_interrupt_;
};

std::shared_ptr<FakeWorld> world() {
  return std::make_shared<FakeWorld>();
}

Scenario scenario() {
  Scenario s;
  s.output = "out.mp4";
  s.deadline_sec = 5;
  s.tail_ms = 1;
  s.permission_mode = "dontAsk";
  s.prompt = "Do it.";
  s.cwd = "/work";
  return s;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string answer(const tapeloom::Expected<Result>& r) {
  return r ? r->exit_reason : r.error().message();
}

// With hook completion the prompt reaches the agent as written, its settings
// name the run's sentinel, and an API error it reports ends the run at once,
// tail included, as a result of its own.
TEST(RunDriver, HookCompletionEndsOnTheAgentsStopOrError) {
  std::string sessions;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "StopFailure" : "Stop");
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    if (fails) {
      w->agent_fails =
          R"({"error":"invalid_request","last_assistant_message":"API Error: 400 no"})";
    } else {
      w->agent_finishes = true;
    }
    Scenario s = scenario();
    s.completion = Completion::Hook;
    s.deadline_sec = 30;  // far above the answer, and a failure still ends the test
    const auto started = std::chrono::steady_clock::now();
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r->exit_reason, fails ? "agent_error" : "agent_done");
    EXPECT_EQ(r->agent_error, fails ? "API Error: 400 no" : "");
    EXPECT_EQ(w->agent.prompt, "Do it.") << "no completion paragraph";
    EXPECT_EQ(w->agent.completion, Completion::Hook);
    EXPECT_EQ(w->agent.settings, platform::pathJoin({"/run", "settings.json"}));
    const auto settings = nlohmann::json::parse(w->contents[w->agent.settings]);
    EXPECT_EQ(
        settings["hooks"]["Stop"][0]["hooks"][0],
        nlohmann::json({{"type", "command"}, {"command", kHelper}, {"args", {"stop", kSentinel}}}))
        << "the Stop hook makes the sentinel";
    EXPECT_LT(w->indexOf("write " + w->agent.settings), w->indexOf("launch"));
    EXPECT_LT(w->indexOf("cleanup"), w->indexOf("runFolder gone"))
        << "the folder outlives the agent";
    EXPECT_EQ(w->count("capture.stop"), 1u);
    const std::string session = w->agent.session_id;
    EXPECT_EQ(session.size(), 36u);
    EXPECT_EQ(r->transcript, "/work/transcripts/" + session + ".jsonl");
    EXPECT_NE(session, sessions) << "a fresh session every run";
    sessions = session;
  }
}

// In prompt mode the agent may run the completion command whatever its
// permission mode; where its own checks refuse that command anyway, the run
// says it can end only at its deadline.
TEST(RunDriver, LetsTheAgentRunTheCompletionCommand) {
  const struct {
    std::string cwd;
    std::vector<std::string> tools;
    std::vector<std::string> allow;
    bool warned;
  } cases[] = {
      // Folders that are not there: as written is then as resolved.
      {"/no-such-root/work", {}, {"Edit(//no-such-root/work/.tapeloom-done)"}, false},
      {"/no-such-root/w[1]", {}, {}, true},
      {"/no-such-root/w[1]", {"Bash"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto w = world();
    w->agent_finishes = true;
    w->no_wait = true;
    Scenario s = scenario();
    s.cwd = c.cwd;
    s.allowed_tools = c.tools;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    const auto settings = nlohmann::json::parse(w->contents[w->agent.settings]);
    EXPECT_EQ(settings.value("/permissions/allow"_json_pointer, nlohmann::json::array()),
              nlohmann::json(c.allow));
    bool warned = false;
    for (const std::string& e : w->events())
      warned |= e.starts_with("completion: the agent will not");
    EXPECT_EQ(warned, c.warned);
  }
}

// A typed prompt goes into the agent's input once the capture runs and the
// agent's first screen has settled (or the wait for it gave up): the whole
// prompt the argument would have carried, completion request included.
TEST(RunDriver, TypesThePromptOnceTheAgentWaitsForIt) {
  for (const bool settles : {true, false}) {
    SCOPED_TRACE(settles);
    auto w = world();
    w->terminal_window = 42;
    w->agent_finishes = true;
    w->input_settles = settles;
    Scenario s = scenario();
    s.typed_prompt = true;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_TRUE(w->agent.typed_prompt);
    EXPECT_LT(w->indexOf("go"), w->indexOf("await input 42"));
    EXPECT_LT(w->indexOf("await input 42"), w->indexOf("type 42"));
    EXPECT_EQ(w->typed, appendCompletionInstruction("Do it.", "/work/.tapeloom-done"));
    EXPECT_EQ(contains(w->events(),
                       "typed prompt: the agent's screen did not settle within 30 s "
                       "\u2014 typing all the same"),
              !settles);
  }
  auto w = world();
  w->terminal_window = 42;
  w->agent_finishes = true;
  ASSERT_TRUE(agent::Run(scenario(), w->env()).has_value());
  EXPECT_FALSE(w->agent.typed_prompt);
  EXPECT_FALSE(w->called("await input 42"));
}

// The deadline counts from the capture's start, typing included: it stops a
// typing that has not ended by then, and the run ends by it.
TEST(RunDriver, TheDeadlineStopsTheTyping) {
  auto w = world();
  w->terminal_window = 42;
  w->endless_typing = true;
  Scenario s = scenario();
  s.typed_prompt = true;
  s.deadline_sec = 1;
  const auto started = std::chrono::steady_clock::now();
  const auto r = agent::Run(s, w->env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_reason, "deadline");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  for (const std::string& e : w->events()) {
    EXPECT_FALSE(e.starts_with("typed prompt: typing stopped")) << e;
  }
}

// What the agent did is placed on the video from the capture's first frame:
// its steps from the hooks' log, else from the transcript, what it said from
// the transcript, without the completion request; chapters go into the video
// before the social copy is made of it, captions beside it.
TEST(RunDriver, PlacesTheAgentsStepsOnTheVideo) {
  constexpr std::int64_t kFirst = 1797485215000;
  const std::string hook_log =
      std::to_string(kFirst + 2500) +
      R"( {"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"sh hello.sh"}})"
      "\n" +
      std::to_string(kFirst + 800) +
      R"( {"hook_event_name":"UserPromptSubmit","prompt":"Do it."})"
      "\n";
  const std::string transcript =
      json::encode(json::Value::record(
          {{"type", "user"},
           {"timestamp", "2026-12-17T05:26:55.900Z"},
           {"message", json::Value::record(
                           {{"content", appendCompletionInstruction("Do it.", kSentinel)}})}})) +
      "\n"
      R"({"type":"assistant","timestamp":"2026-12-17T05:26:58.000Z","message":{"content":[{"type":"text","text":"Writing it."},{"type":"tool_use","name":"Write","input":{"file_path":"/work/a.txt"}}]}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-12-17T05:26:59.000Z","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"echo done > \"/work/.tapeloom-done\""}}]}})"
      "\n";
  struct Case {
    std::string name;
    Completion completion;
    std::optional<std::int64_t> first_frame;
    std::string chapters_error;
    std::vector<std::string> titles;  // of the chapters written
  };
  for (const Case& c : std::vector<Case>{
           {"hook", Completion::Hook, kFirst, "", {"Prompt: Do it.", "Bash: sh hello.sh"}},
           {"prompt", Completion::Prompt, kFirst, "", {"Prompt: Do it.", "Write: a.txt"}},
           {"chapters fail", Completion::Hook, kFirst, "exit status 1", {}},
           {"no first frame", Completion::Hook, std::nullopt, "", {}},
       }) {
    SCOPED_TRACE(c.name);
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    w->agent_finishes = true;
    w->first_frame_ms = c.first_frame;
    w->chapters_error = c.chapters_error;
    w->contents[platform::pathJoin({"/run", "events.log"})] = hook_log;
    w->transcript_text = transcript;
    w->files.insert("out.vtt");  // an earlier recording's
    Scenario s = scenario();
    s.completion = c.completion;
    s.social = SocialConfig{"shorts", std::nullopt};
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_reason, "agent_done");
    EXPECT_TRUE(w->called("removeFile out.vtt"));
    const std::string json = json::encode(toJson(*r));
    if (!c.first_frame) {
      EXPECT_EQ(r->started_at, "");
      EXPECT_EQ(json.find("\"events\""), std::string::npos) << json;
      EXPECT_FALSE(w->called("chapters out.mp4"));
      EXPECT_TRUE(contains(w->events(),
                           "the capture did not say when its first frame was taken: "
                           "no events, chapters or captions"));
      continue;
    }
    EXPECT_EQ(r->started_at, "2026-12-17T05:26:55.000Z");
    std::vector<std::string> titles;
    for (const Chapter& ch : w->chapters) titles.push_back(ch.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_LT(w->indexOf("chapters out.mp4"), w->indexOf("reframe out.mp4 shorts"));
    if (c.completion == Completion::Hook) {
      EXPECT_NE(
          json.find(
              R"(,"started_at":"2026-12-17T05:26:55.000Z","captions":"out.vtt","events":[{"t_ms":800,"kind":"prompt","summary":"Prompt: Do it."},{"t_ms":2500,"kind":"tool","tool":"Bash","summary":"Bash: sh hello.sh"},{"t_ms":3000,"kind":"message","summary":"Writing it."}]})"),
          std::string::npos)
          << json;
    } else {
      ASSERT_EQ(r->events.size(), 3u);
      EXPECT_EQ(r->events[0].t_ms, 900);
      EXPECT_EQ(r->events[1].kind, "message");
      EXPECT_EQ(r->events[2].t_ms, 3000);
    }
    EXPECT_EQ(w->contents["out.vtt"], copies::webVtt(cuesOf(r->events, w->video_ms)));
    EXPECT_NE(w->contents["out.vtt"].find("\nWriting it.\n"), std::string::npos);
    if (!c.chapters_error.empty()) {
      EXPECT_TRUE(contains(w->events(),
                           "chapters not written: exit status 1 (the video is kept as recorded)"));
      EXPECT_EQ(r->copies.captions, "out.vtt") << "the captions do not need the chapters";
    }
  }
}

// An agent that started before the capture (a console found late, a start
// signal that failed) has steps before the video's first frame: the answer
// places them at 0, and the video's chapters open with the step under way.
TEST(RunDriver, StepsBeforeTheFirstFrameOpenTheVideo) {
  constexpr std::int64_t kFirst = 1797485215000;
  for (const Completion completion : {Completion::Hook, Completion::Prompt}) {
    SCOPED_TRACE(completion == Completion::Hook ? "hook" : "prompt");
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    w->agent_finishes = true;
    w->first_frame_ms = kFirst + 1000;
    w->contents[platform::pathJoin({"/run", "events.log"})] =
        std::to_string(kFirst + 2500) +
        R"( {"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"sh a.sh"}})"
        "\n" +
        std::to_string(kFirst + 200) +
        R"( {"hook_event_name":"UserPromptSubmit","prompt":"Do it."})"
        "\n";
    w->transcript_text =
        R"({"type":"user","timestamp":"2026-12-17T05:26:55.200Z","message":{"content":"Do it."}})"
        "\n"
        R"({"type":"assistant","timestamp":"2026-12-17T05:26:55.600Z","message":{"content":[{"type":"text","text":"On it."}]}})"
        "\n"
        R"({"type":"assistant","timestamp":"2026-12-17T05:26:57.500Z","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"sh a.sh"}}]}})"
        "\n";
    Scenario s = scenario();
    s.completion = completion;
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const Event& e : r->events) got.emplace_back(e.t_ms, e.kind);
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                       {0, "prompt"}, {0, "message"}, {1500, "tool"}}));
    ASSERT_EQ(w->chapters.size(), 2u);
    EXPECT_EQ(w->chapters[0].start_ms, 0);
    EXPECT_EQ(w->chapters[0].title, "Prompt: Do it.");
    EXPECT_EQ(w->chapters[1].start_ms, 1500);
  }
}

// The condensed copy comes after the chapters, which it takes along onto its
// own timeline with captions of its own; a failed one leaves the run's answer.
TEST(RunDriver, MakesTheCondensedCopyWithItsChapters) {
  for (const bool fails : {false, true}) {
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    w->agent_finishes = true;
    w->first_frame_ms = 1797485215000;
    w->condense_error = fails ? "exit status 1" : "";
    w->contents[platform::pathJoin({"/run", "events.log"})] =
        "1797485216000 "
        "{\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":"
        "\"a\"}}\n"
        "1797485222000 "
        "{\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":"
        "\"b\"}}\n";
    Scenario s = scenario();
    s.completion = Completion::Hook;
    s.condense = CondenseConfig{.max_idle_ms = 3000};
    s.gif = GifConfig{};
    s.poster = true;
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The still cut to 3 s but for a moment after "Bash: b" begins, and its
    // end kept as the final screen.
    const std::string condense = "condense out.mp4 out-condensed.mp4 3000,7000 8000,10000";
    EXPECT_TRUE(w->called(condense));
    // The GIF on the condensed copy's time line when there is one, else on
    // one of its own; the poster from the video.
    EXPECT_TRUE(
        w->called(fails ? "gif out.mp4 out.gif 1600 0 cuts" : "gif out.mp4 out.gif 1600 2 cuts"));
    EXPECT_NE(
        json::encode(toJson(*r))
            .find(R"(,"gif_output":"out.gif","gif_bytes":12345,"poster_output":"out-poster.png"})"),
        std::string::npos);
    EXPECT_LT(w->indexOf("chapters out.mp4"), w->indexOf(condense));
    const std::string json = json::encode(toJson(*r));
    if (fails) {
      EXPECT_EQ(json.find("condensed_"), std::string::npos) << json;
      EXPECT_TRUE(contains(w->events(), "condensed copy failed: exit status 1"));
      continue;
    }
    EXPECT_NE(
        json.find(
            R"(,"condensed_output":"out-condensed.mp4","condensed_duration_ms":4000,"condensed_captions":"out-condensed.vtt",)"),
        std::string::npos)
        << json;
    // "Bash: b" began in the cut, and keeps a moment of its own on the copy.
    EXPECT_EQ(w->contents["out-condensed.vtt"],
              "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nBash: a\n\n"
              "00:00:03.000 --> 00:00:04.000\nBash: b\n");
  }
}

// With a poster asked for, the run takes one picture of the final screen
// after the tail and before the capture stops, and the poster is made of it;
// a picture that could not be taken is said, and the video stands in for it.
TEST(RunDriver, ThePosterIsMadeOfAPictureOfTheFinalScreen) {
  const std::string shot = platform::pathJoin({"/run", "final-screen.png"});
  struct Case {
    std::string name;
    bool poster;
    std::string screenshot_error;
    std::string poster_from;  // "": no poster
    std::string said;         // a progress line, "" for none
  };
  const Case cases[] = {
      {"taken", true, "", shot, ""},
      {"not taken", true, "screenshot: exit status 1", "out.mp4",
       "final screen: screenshot: exit status 1"},
      {"no poster asked for", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    w->agent_finishes = true;
    w->screenshot_error = c.screenshot_error;
    Scenario s = scenario();
    s.poster = c.poster;
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (c.poster_from.empty()) {
      EXPECT_EQ(w->count("capture.screenshot " + shot), 0u);
      EXPECT_EQ(r->copies.poster_output, "");
      continue;
    }
    EXPECT_LT(w->indexOf("capture.screenshot " + shot), w->indexOf("capture.stop"));
    EXPECT_TRUE(w->called("poster " + c.poster_from + " out-poster.png"));
    EXPECT_EQ(r->copies.poster_output, "out-poster.png");
    if (!c.said.empty()) {
      EXPECT_TRUE(contains(w->events(), c.said));
    }
  }
}

// crop: console takes the console's rule, or the place the run put it without
// one, moved by the captured rectangle's corner; without either the whole
// screen is used, as said.
TEST(RunDriver, CropsTheShortsCopyToTheConsole) {
  const struct {
    bool rule, placed;
    std::string crop;
  } cases[] = {
      {true, false, "reframe crop 60,40,1600,900"},
      {false, true, "reframe crop 28,22,2304,1296"},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    w->agent_finishes = true;
    w->default_console = c.placed;
    Scenario s = scenario();
    if (c.rule) s.window_layout = {{"@console", 160, 90, 1600, 900}};
    s.capture_rect = Rect{100, 50, 1800, 1000};
    s.social = SocialConfig{.format = "shorts", .crop_console = true};
    s.title = "Hello, phone";
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (!c.crop.empty()) {
      EXPECT_TRUE(w->called(c.crop)) << c.crop;
    }
    EXPECT_TRUE(w->called("reframe title Hello, phone")) << "the title reaches the copy";
    EXPECT_EQ(
        contains(w->events(),
                 "social crop: console needs a \"@console\" rule \u2014 the whole screen is used"),
        c.crop.empty());
  }
}

TEST(RunDriver, EndsOnTheSentinelAndWindsDownInOrder) {
  auto w = world();
  w->terminal_window = 77;
  w->no_wait = true;
  w->agent_finishes = true;
  w->files.insert(kSentinel);  // left over from an earlier run
  Scenario s = scenario();
  s.window_layout = {{"@console", 10, 20, 800, 600}, {"Notepad", 5, 6, 7, 8}};
  s.pre = {"pre one", "pre two"};
  s.post = {"post one"};
  s.social = SocialConfig{"shorts", std::nullopt};
  const auto r = agent::Run(s, w->env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_reason, "agent_done");
  EXPECT_EQ(r->output, "out.mp4");
  EXPECT_EQ(r->copies.social_output, "out-social.mp4");
  EXPECT_EQ(json::encode(toJson(*r)),
            R"({"output":"out.mp4","social_output":"out-social.mp4","duration_ms":)" +
                std::to_string(r->duration_ms) +
                R"(,"exit_reason":"agent_done","transcript":"/work/transcripts/)" +
                w->agent.session_id + R"(.jsonl"})");

  // The old sentinel is gone before the launch; the prompt carries the request.
  EXPECT_LT(w->indexOf("removeFile " + kSentinel), w->indexOf("launch"));
  EXPECT_LT(w->indexOf("removeFile " + platform::pathJoin({"/work", ".tapeloom-go"})),
            w->indexOf("launch"));
  EXPECT_TRUE(w->agent.prompt.starts_with("Do it.\n\n---\nCOMPLETION SIGNAL"));
  EXPECT_EQ(w->agent.sentinel, kSentinel);
  EXPECT_EQ(s.prompt, "Do it.") << "the scenario stays as loaded";
  EXPECT_EQ(w->launched_at, (std::pair<std::int64_t, std::int64_t>{10, 20}));
  const std::vector<std::string> order = {"claim /work",
                                          "ensureTrusted /work",
                                          "clearAgentSessions /work",
                                          "shell pre one",
                                          "shell pre two",
                                          "snapshot",
                                          "launch",
                                          "setKillHwnd 77",
                                          "moveByHandle 77 10,20,800,600",
                                          "focus 77",
                                          "stat out.mp4",  // an earlier video, kept aside
                                          "capture.start out.mp4",
                                          "go",
                                          "capture.stop",
                                          "killTree",
                                          "shell post one",
                                          "check out.mp4",
                                          "reframe out.mp4 shorts",
                                          "cleanup",
                                          "release"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(w->indexOf(order[i - 1]), w->indexOf(order[i]))
        << order[i - 1] << " before " << order[i];
  }
  EXPECT_FALSE(w->called("hide claude exact 77")) << "a terminal console hides no claude windows";
  EXPECT_TRUE(w->called("hide pilotx\\Scripts\\python contains 0"));

  const auto ev = w->events();
  EXPECT_EQ(ev.front(), "agent cwd (isolated): /work");
  EXPECT_TRUE(contains(ev, "console hwnd=77 wt=true title=\"Agent \\\"console\\\"\""));
  // The launcher and the transcripts' clearing report through the run's own writer.
  EXPECT_TRUE(contains(ev, "launched at 10,20"));
  EXPECT_TRUE(contains(ev, "cleared 1 previous agent session(s) from /work"));
  EXPECT_TRUE(contains(ev, "completion sentinel detected \u2014 agent finished"));
  EXPECT_TRUE(contains(ev, "social output: out-social.mp4"));
  // The placement task runs on its own and reports its failure.
  EXPECT_TRUE(w->awaitCall("moveWindow Notepad 5,6,7,8,5000"));
}

// A console that no rule places and no size in characters asks for goes where
// the platform puts one (on X11 most of the monitor, centred); Windows leaves
// it where it opens.
TEST(RunDriver, PlacesAnUnplacedConsoleWhereThePlatformPutsIt) {
  const struct {
    bool platform_places;
    std::optional<std::int64_t> columns;
    std::vector<WindowLayout> layout;
    std::string move;  // "" for none
  } cases[] = {
      {true, std::nullopt, {}, "moveByHandle 77 128,72,2304,1296"},
      {true, 100, {}, ""},
      {true, std::nullopt, {{"@console", 10, 20, 800, 600}}, "moveByHandle 77 10,20,800,600"},
      {false, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    auto w = world();
    w->terminal_window = 77;
    w->agent_finishes = true;
    w->no_wait = true;
    w->default_console = c.platform_places;
    Scenario s = scenario();
    s.terminal.columns = c.columns;
    s.window_layout = c.layout;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    std::vector<std::string> moves;
    for (const std::string& call : w->calls()) {
      if (call.starts_with("moveByHandle")) moves.push_back(call);
    }
    EXPECT_EQ(moves, c.move.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.move})
        << c.platform_places << " " << c.columns.value_or(0) << " " << c.layout.size();
  }
}

// Every way a run can end, with what its wind-down must have done: the
// capture stopped when it ran, the console ended once, post run once (with a
// bound after a request to stop), the session cleaned up, and the answer.
TEST(RunDriver, EveryEndWindsDownOnce) {
  struct Case {
    std::string name;
    std::function<void(FakeWorld&, Scenario&)> set_up;
    std::string answer;  // the exit reason, or the error's message
    std::size_t capture_stops, console_ends;
    std::string post;  // the one post call
  };
  const Case cases[] = {
      {"pre interrupted",
       [](FakeWorld& w, Scenario& s) {
         s.pre = {"first", "second"};
         w.interrupt_at = "shell first";
       },
       "interrupted by SIGTERM", 0, 0, "shell post bounded"},
      {"launch fails", [](FakeWorld& w, Scenario&) { w.launch_error = "locate claude: not found"; },
       "launch console: locate claude: not found", 0, 0, "shell post"},
      {"console wait interrupted",
       [](FakeWorld& w, Scenario&) { w.interrupt_at = "look for the console"; },
       "interrupted by SIGTERM", 0, 1, "shell post bounded"},
      {"interrupted while the terminal settles",
       [](FakeWorld& w, Scenario&) {
         w.terminal_window = 77;
         w.no_wait = true;
         w.interrupt_at = "focus 77";
         w.terminal_pause = std::chrono::minutes(1);  // woken, not waited out
       },
       "interrupted by SIGTERM", 0, 1, "shell post bounded"},
      {"capture does not start",
       [](FakeWorld& w, Scenario&) { w.capture_start_error = "ffmpeg not found: nope"; },
       "start screen capture: ffmpeg not found: nope", 0, 1, "shell post"},
      {"capture ends early",
       [](FakeWorld& w, Scenario&) {
         w.terminal_window = 77;
         w.no_wait = true;
         w.capture_ends_error = "exit status 1";
       },
       "screen capture ended early: exit status 1", 1, 1, "shell post"},
      {"interrupted while recording",
       [](FakeWorld& w, Scenario& s) {
         w.interrupt_at = "go";
         s.tail_ms = 60000;  // no tail once someone asked to stop
         s.deadline_sec = 600;
       },
       "interrupted by SIGTERM", 1, 1, "shell post bounded"},
      {"deadline", [](FakeWorld&, Scenario& s) { s.deadline_sec = -1; }, "deadline", 1, 1,
       "shell post"},
      {"sentinel", [](FakeWorld& w, Scenario&) { w.agent_finishes = true; }, "agent_done", 1, 1,
       "shell post"},
      {"agent exits",
       [](FakeWorld& w, Scenario&) {
         w.process_window = 5;
         w.agent_exits = true;
       },
       "agent_exited", 1, 1, "shell post"},
      // FFmpeg still opening a display that is not there when the terminal
      // that could not open it either has already gone.
      {"agent exits before the capture is found to have failed",
       [](FakeWorld& w, Scenario&) {
         w.agent_exits = true;
         w.capture_writes = false;
         w.capture_ends_error = "exit status 1: FFmpeg said: Cannot open display :99, error 1.";
         w.files.insert("out.mp4");  // an earlier run's video
       },
       "screen capture ended early: exit status 1: FFmpeg said: Cannot open display :99, error 1.",
       1, 1, "shell post"},
      {"no video",
       [](FakeWorld& w, Scenario&) {
         w.agent_finishes = true;
         w.capture_writes = false;
       },
       "recording not written: out.mp4 is missing or empty", 1, 1, "shell post"},
      {"the display goes away",
       [](FakeWorld& w, Scenario&) {
         w.process_window = 5;
         w.agent_exits = true;  // its terminal went with the display
         w.display_fault = "the X display went away";
       },
       "the X display went away", 1, 1, "shell post"},
      {"a display that never answers", [](FakeWorld& w, Scenario&) { w.display_silent = true; },
       "the X display :9 does not answer", 0, 0, "shell post"},
      {"a video that does not play",
       [](FakeWorld& w, Scenario&) {
         w.agent_finishes = true;
         w.video_error = "ffprobe: moov atom not found";
       },
       "recording not playable: out.mp4: ffprobe: moov atom not found", 1, 1, "shell post"},
      {"interrupted during the social copy",
       [](FakeWorld& w, Scenario&) {
         w.agent_finishes = true;
         w.interrupt_at = "reframe out.mp4 shorts";
       },
       "interrupted by SIGTERM", 1, 1, "shell post"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = world();
    Scenario s = scenario();
    s.pre = {"pre"};
    s.post = {"post"};
    s.social = SocialConfig{"shorts", std::nullopt};
    c.set_up(*w, s);
    const auto started = std::chrono::steady_clock::now();
    const auto r = agent::Run(s, w->env());
    EXPECT_EQ(answer(r), c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(w->count("capture.stop"), c.capture_stops);
    EXPECT_EQ(w->count("killTree"), c.console_ends);
    EXPECT_EQ(w->count("cleanup"), c.console_ends) << "every launched console is cleaned up";
    EXPECT_EQ(w->count("shell post") + w->count("shell post bounded"), 1u);
    EXPECT_TRUE(w->called(c.post));
    EXPECT_FALSE(w->called("shell second")) << "no pre starts after a request to stop";
    EXPECT_EQ(
        contains(w->events(),
                 "pre command failed: first \u2014 ended: the run was interrupted (continuing)"),
        c.name == "pre interrupted")
        << "the request to stop ends the pre command that runs";
    if (c.capture_stops > 0) {
      EXPECT_LT(w->indexOf("capture.stop"), w->indexOf("killTree"));
    }
    if (c.console_ends > 0) {
      EXPECT_LT(w->indexOf("killTree"), w->indexOf(c.post));
      EXPECT_LT(w->indexOf(c.post), w->indexOf("cleanup"));
    }
    const bool copying = c.name == "interrupted during the social copy";
    EXPECT_EQ(w->called("reframe out.mp4 shorts"), r.has_value() || copying)
        << "only a video is reframed";
    EXPECT_EQ(w->called("reframe given up"), copying) << "a request to stop ends the copy";
    EXPECT_EQ(w->called("go"), c.capture_stops > 0) << "the agent starts once the capture does";
  }
}

TEST(RunDriver, ARelativeFolderIsMadeAbsoluteForEveryone) {
  auto w = world();
  w->agent_finishes = true;
  Scenario s = scenario();
  s.cwd = "rel";
  s.deadline_sec = 2;
  const auto r = agent::Run(s, w->env());
  ASSERT_TRUE(r.has_value());
  const std::string sentinel = platform::pathJoin({"/abs/rel", ".tapeloom-done"});
  std::string in_prompt = sentinel;
  std::replace(in_prompt.begin(), in_prompt.end(), '\\', '/');
  EXPECT_NE(w->agent.prompt.find("echo done > \"" + in_prompt + "\""), std::string::npos)
      << w->agent.prompt;
  EXPECT_TRUE(w->called("removeFile " + sentinel));
  EXPECT_TRUE(w->called("ensureTrusted /abs/rel")) << "the trust entry names the absolute folder";
  EXPECT_EQ(w->agent.cwd, "/abs/rel");
  EXPECT_EQ(s.cwd, "rel") << "the scenario stays as loaded";
  EXPECT_EQ(r->exit_reason, "agent_done") << "the run looks where the agent writes";
}

// A private display serves the whole run, pre and post included, and ends on
// every way out after everything that used it.
TEST(RunDriver, APrivateDisplayLastsTheWholeRun) {
  {
    auto w = world();
    w->agent_finishes = true;
    Scenario s = scenario();
    s.virtual_display = Size{1280, 720};
    s.pre = {"pre"};
    s.post = {"post"};
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_TRUE(contains(w->events(), "virtual display: Fake :9 1280x720"));
    const std::vector<std::string> order = {
        "display.start 1280,720", "shell pre",  "launch",  "capture.start out.mp4",
        "capture.stop",           "shell post", "cleanup", "display.end"};
    for (const std::string& call : order) ASSERT_TRUE(w->called(call)) << call;
    for (std::size_t i = 1; i < order.size(); ++i) {
      EXPECT_LT(w->indexOf(order[i - 1]), w->indexOf(order[i]))
          << order[i - 1] << " before " << order[i];
    }
  }
  {
    auto w = world();  // no desktop: the default size, asked or not
    w->no_desktop = true;
    w->capture_start_error = "x11grab: cannot open display";
    Scenario s = scenario();
    EXPECT_FALSE(agent::Run(s, w->env()).has_value());
    EXPECT_TRUE(w->called("display.start 1920,1080"));
    ASSERT_TRUE(w->called("display.end")) << "ended on a failure too";
    EXPECT_LT(w->indexOf("cleanup"), w->indexOf("display.end"));
  }
  {
    auto w = world();  // a desktop, and no wish for another: nothing starts
    w->agent_finishes = true;
    Scenario s = scenario();
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_FALSE(w->called("display.start 1920,1080"));
  }
  {
    auto w = world();  // a platform without private displays says so and records its desktop
    w->private_displays = false;
    w->agent_finishes = true;
    Scenario s = scenario();
    s.virtual_display = Size{1280, 720};
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_FALSE(w->called("display.start 1280,720"));
    EXPECT_TRUE(contains(w->events(),
                         "virtual_display: no private display on this platform \u2014 recording "
                         "the desktop"));
  }
  {
    auto w = world();
    w->display_error = "locate Xvfb (apt-get install xvfb): not found";
    Scenario s = scenario();
    s.virtual_display = Size{640, 480};
    s.pre = {"pre"};
    s.post = {"post"};
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "virtual display: locate Xvfb (apt-get install xvfb): not found");
    EXPECT_FALSE(w->called("shell pre"));
    EXPECT_FALSE(w->called("shell post")) << "no pre ran, so no post either";
    EXPECT_FALSE(w->called("launch"));
  }
}

TEST(RunDriver, PicksTheLaunchPositionAndMonitor) {
  struct Case {
    std::vector<WindowLayout> layout;
    std::int64_t output_idx;
    std::pair<std::int64_t, std::int64_t> want;
  };
  const std::vector<screen::MonitorInfo> monitors = {
      {0, 0, 2560, 1440, true}, {1920 * 2, 0, 1280, 1024, false}, {-1920, 0, 1920, 1080, false}};
  const Case cases[] = {
      {{}, 0, {1, 0}},
      {{{"@console", 0, 0, 1, 1}}, 0, {1, 0}},
      {{{"@console", 0, 5, 1, 1}}, 0, {0, 5}},
      {{{"@CONSOLE", 7, 7, 1, 1}}, 0, {1, 0}},  // matched byte for byte
      {{{"@console", 3, 4, 1, 1}, {"@console", 9, 9, 1, 1}}, 0, {3, 4}},
      {{}, 2, {1, 0}},                                // no rule: no origin either
      {{{"@console", 10, 20, 1, 1}}, 2, {3850, 20}},  // the right one, sorted by X
      {{{"@console", -3840, 0, 1, 1}}, 2, {1, 0}},    // cancels the origin
      {{{"@console", 10, 20, 1, 1}}, 3, {10, 20}},    // too few: the primary, origin 0
  };
  for (const Case& c : cases) {
    auto w = world();
    w->monitors = monitors;
    Scenario s = scenario();
    s.deadline_sec = -1;
    s.window_layout = c.layout;
    s.output_idx = c.output_idx;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_EQ(w->launched_at, c.want) << c.output_idx;
  }
}

TEST(RunDriver, AppliesEveryConsoleRuleByHowTheConsoleWasFound) {
  {
    // A terminal is moved and sized by every rule, in order.
    auto w = world();
    w->terminal_window = 77;
    w->no_wait = true;
    Scenario s = scenario();
    s.deadline_sec = -1;
    s.window_layout = {{"@console", 3, 4, 500, 400}, {"@console", 9, 9, 600, 300}};
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_LT(w->indexOf("moveByHandle 77 3,4,500,400"), w->indexOf("moveByHandle 77 9,9,600,300"));
  }
  {
    // The agent's own window is only moved: its size follows its font.
    auto w = world();
    w->process_window = 5;
    Scenario s = scenario();
    s.deadline_sec = -1;
    s.window_layout = {{"@console", 3, 4, 500, 400}};
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_TRUE(w->called("placeByHandle 5 3,4"));
    // The console is told its window however it was found; which use it has
    // for it is the console's (console_windows_test: the direct route ends
    // its process, not a window).
    EXPECT_TRUE(w->called("setKillHwnd 5"));
  }
}

TEST(RunDriver, ChoosesTheCaptureAndReportsIt) {
  struct Case {
    bool gdigrab;
    std::optional<Rect> rect;
    std::int64_t output_idx;
    CaptureSpec want;
    std::string event;
  };
  const Case cases[] = {
      {true,
       Rect{100, 50, 800, 600},
       1,
       {CaptureSpec::Gdigrab, 0, 2020, 50, 800, 600},
       "capture rect (gdigrab): (100,50) 800x600"},
      {true, std::nullopt, 1, {CaptureSpec::Gdigrab, 0, 1920, 0, 1280, 720}, ""},
      {false,
       Rect{100, 50, 800, 600},
       1,
       {CaptureSpec::Region, 1, 100, 50, 800, 600},
       "capture rect: (100,50) 800x600"},
      {false, Rect{100, 50, 0, 600}, 1, {CaptureSpec::Output, 1, 0, 0, 1280, 720}, ""},
      {false, std::nullopt, 0, {CaptureSpec::Output, 0, 0, 0, 1920, 1080}, ""},  // primary 0x0
  };
  for (const Case& c : cases) {
    auto w = world();
    w->primary = {0, 0};
    w->monitors = {{0, 0, 0, 0, true}, {1920, 0, 1280, 720, false}};
    Scenario s = scenario();
    s.deadline_sec = -1;
    s.use_gdigrab = c.gdigrab;
    s.capture_rect = c.rect;
    s.output_idx = c.output_idx;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    const CaptureSpec& got = w->capture;
    EXPECT_EQ(std::tuple(got.kind, got.output_idx, got.x, got.y, got.w, got.h),
              std::tuple(c.want.kind, c.want.output_idx, c.want.x, c.want.y, c.want.w, c.want.h))
        << c.event;
    const auto ev = w->events();
    const bool reported =
        std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("capture rect"); });
    EXPECT_EQ(reported, !c.event.empty());
    EXPECT_TRUE(c.event.empty() || contains(ev, c.event)) << c.event;
  }
}

TEST(RunDriver, EndsOnTheAgentsExitOrTheDeadline) {
  {
    auto w = world();
    w->process_window = 5;
    w->agent_exits = true;
    Scenario s = scenario();
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_reason, "agent_exited");
    EXPECT_TRUE(contains(w->events(), "claude process exited (exit status 0)"));
  }
  {
    // Through the terminal the process cannot stand for the agent.
    auto w = world();
    w->terminal_window = 9;
    w->no_wait = true;
    w->agent_exits = true;
    Scenario s = scenario();
    s.deadline_sec = 1;
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_reason, "deadline");
    EXPECT_TRUE(contains(w->events(), "deadline 1s hit \u2014 killing console tree"));
    EXPECT_GE(r->duration_ms, 1000);
  }
  {
    // The agent's own window is spared on every tick; other "claude" windows go.
    auto w = world();
    w->process_window = 5;
    Scenario s = scenario();
    s.deadline_sec = 1;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_GT(w->count("hide claude exact 5"), 2u);
  }
  {
    // A negative deadline fires at once, before the first look for the sentinel.
    auto w = world();
    w->files.insert(kSentinel);
    w->agent_finishes = true;
    Scenario s = scenario();
    s.deadline_sec = -5;
    s.window_layout = {{"Browser", 1, 2, 3, 4}};
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_reason, "deadline");
    const auto calls = w->calls();
    EXPECT_EQ(std::find(calls.begin() + static_cast<std::ptrdiff_t>(w->indexOf("go")), calls.end(),
                        "stat " + kSentinel),
              calls.end());
    EXPECT_TRUE(w->awaitCall("moveWindow Browser 1,2,3,4,-5000"));
  }
}

TEST(RunDriver, AnExitedAgentsStatusIsInTheResultWhereKnown) {
  struct Case {
    std::optional<std::int64_t> status;  // how the waited process ends
    bool console_is_agent;
    std::optional<std::string> record;  // the wrapper script's record of the status
    std::string stderr_text;            // and of the agent's standard error
    std::optional<std::int64_t> want;
    std::string event;
    std::string said;  // the line with what the agent said last; "" for none
  };
  const std::string bogus =
      "error: option '--permission-mode <mode>' argument 'bogus' is invalid. Allowed choices are "
      "acceptEdits, auto, bypassPermissions, manual, dontAsk, plan.\n";
  const Case cases[] = {
      {0, true, std::nullopt, "", 0, "claude process exited (exit status 0)", ""},
      {1, true, std::nullopt, "", 1, "claude process exited (exit status 1)", ""},
      {-1073741819, true, std::nullopt, "", -1073741819,
       "claude process exited (exit status -1073741819)", ""},
      {std::nullopt, true, std::nullopt, "", std::nullopt,
       "claude process exited (without an exit status)", ""},
      // xterm and the wrapper script's shell stand between: their status is not
      // the agent's, the script's record is.
      {1, false, std::nullopt, "", std::nullopt,
       "claude process exited (its exit status stays with the terminal)", ""},
      {0, false, "1\n", bogus, 1, "claude process exited (exit status 1)",
       "claude said before it exited: " + bogus.substr(0, bogus.size() - 1)},
      {0, false, "0\n", "", 0, "claude process exited (exit status 0)", ""},
      {0, false, "", "", std::nullopt,
       "claude process exited (its exit status stays with the terminal)", ""},
      {0, false, "12x\n", "", std::nullopt,
       "claude process exited (its exit status stays with the terminal)", ""},
      // The last three lines that hold anything, without the terminal's escapes.
      {0, false, "130\n", "one\n\x1b[31mtwo\x1b[0m\n\n  three\r\nfour\n\n", 130,
       "claude process exited (exit status 130)",
       "claude said before it exited: two / three / four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.said);
    auto w = world();
    w->process_window = 5;
    w->agent_exits = true;
    w->agent_status = c.status;
    w->console_is_agent = c.console_is_agent;
    w->exit_record = c.record;
    w->agent_stderr = c.stderr_text;
    Scenario s = scenario();
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << c.event;
    EXPECT_EQ(r->exit_reason, "agent_exited") << c.event;
    EXPECT_EQ(r->agent_exit_code, c.want) << c.event;
    EXPECT_TRUE(contains(w->events(), c.event)) << c.event;
    EXPECT_EQ(w->agent.exit_status, platform::pathJoin({"/run", "agent-exit-status"}))
        << "in the run's own folder";
    EXPECT_EQ(w->agent.error_output, platform::pathJoin({"/run", "agent-stderr.log"}));
    const auto events = w->events();
    const auto said = std::find_if(events.begin(), events.end(), [](const std::string& e) {
      return e.starts_with("claude said before it exited");
    });
    EXPECT_EQ(said == events.end() ? "" : *said, c.said);
    const auto doc = nlohmann::json::parse(json::encode(toJson(*r)));
    if (c.want) {
      EXPECT_EQ(doc.at("agent_exit_code").get<std::int64_t>(), *c.want) << c.event;
    } else {
      EXPECT_FALSE(doc.contains("agent_exit_code")) << c.event;
    }
  }
  // Any other way the run ends leaves the status out, even with a process that failed.
  auto w = world();
  w->process_window = 5;
  w->agent_finishes = true;
  w->agent_status = 3;
  Scenario s = scenario();
  const auto r = agent::Run(s, w->env());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_reason, "agent_done");
  EXPECT_FALSE(r->agent_exit_code.has_value());
}

// A video at the output path from before is never taken for this run's:
// it is kept beside it before the capture starts.
TEST(RunDriver, AnEarlierVideoIsMovedAsideBeforeTheCapture) {
  struct Case {
    std::string name, output;
    bool capture_writes;
    bool stuck;  // the earlier video cannot be moved
    std::string answer, kept;
  };
  const Case cases[] = {
      {"a new video", "out.mp4", true, false, "agent_done", "out.previous.mp4"},
      {"no new video", "out.mp4", false, false,
       "recording not written: out.mp4 is missing or empty", "out.previous.mp4"},
      {"no extension", "videos/take", true, false, "agent_done", "videos/take.previous"},
      {"cannot be moved", "out.mp4", true, true,
       "move the earlier out.mp4 aside to out.previous.mp4: permission denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = world();
    w->agent_finishes = true;
    w->capture_writes = c.capture_writes;
    w->files.insert(c.output);
    if (c.name == "a new video") w->files.insert(c.kept);  // from the run before that, replaced
    if (c.stuck) w->stuck.insert(c.output);
    Scenario s = scenario();
    s.output = c.output;
    const auto r = agent::Run(s, w->env());
    EXPECT_EQ(answer(r), c.answer);
    if (c.stuck) {
      EXPECT_FALSE(w->called("capture.start " + c.output)) << "nothing records over it";
      continue;
    }
    EXPECT_LT(w->indexOf("rename " + c.output + " " + c.kept),
              w->indexOf("capture.start " + c.output));
    EXPECT_TRUE(
        contains(w->events(), "output: the earlier " + c.output + " was moved aside to " + c.kept));
    EXPECT_TRUE(w->files.contains(c.kept));
  }
  // Nothing there: nothing moved, nothing said.
  auto w = world();
  w->agent_finishes = true;
  ASSERT_TRUE(agent::Run(scenario(), w->env()).has_value());
  for (const std::string& call : w->calls()) EXPECT_FALSE(call.starts_with("rename")) << call;
}

// Wine's console window belongs to conhost.exe, not to the started process:
// the run knows it by the title the console was started with, and treats it
// as the console in every step, the agent let go only once the capture runs.
TEST(RunDriver, FindsAConsoleOfNoProcessOfItsOwnByItsTitle) {
  auto w = world();
  w->console_title = "tapeloom agent 0f6c";
  w->titled_window = 6;
  w->agent_exits = true;
  Scenario s = scenario();
  s.window_layout = {{"@console", 3, 4, 500, 400}};
  const auto r = agent::Run(s, w->env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_reason, "agent_exited");
  EXPECT_TRUE(contains(w->events(), "console hwnd=6 wt=false title=\"Agent \\\"console\\\"\""));
  for (const char* call : {"placeByHandle 6 3,4", "setKillHwnd 6", "focus 6"}) {
    EXPECT_TRUE(w->called(call)) << call;
  }
  EXPECT_LT(w->indexOf("capture.start out.mp4"), w->indexOf("go"));
}

TEST(RunDriver, ConsoleNotFoundSkipsLayoutAndFocus) {
  auto w = world();
  Scenario s = scenario();
  s.deadline_sec = -1;
  s.window_layout = {{"@console", 1, 1, 2, 2}};
  ASSERT_TRUE(agent::Run(s, w->env()).has_value());
  const auto ev = w->events();
  EXPECT_TRUE(contains(ev, "console window not located \u2014 falling back to title match"));
  EXPECT_TRUE(contains(
      ev, "console hwnd unknown \u2014 skipping layout (window-position fallback disabled)"));
  EXPECT_TRUE(contains(ev, "console hwnd unknown \u2014 skipping initial focus"));
  for (const std::string& c : w->calls()) {
    EXPECT_FALSE(c.starts_with("focus") || c.starts_with("move") || c.starts_with("place")) << c;
  }
}

TEST(RunDriver, SecondMonitorSkipsTheFocusKeeperEvenAfterFallingBack) {
  auto w = world();
  w->process_window = 3;
  Scenario s = scenario();
  s.deadline_sec = -1;
  s.output_idx = 4;
  ASSERT_TRUE(agent::Run(s, w->env()).has_value());
  const auto ev = w->events();
  EXPECT_TRUE(
      contains(ev, "output_idx=4: only 0 non-primary monitors found, falling back to primary"));
  EXPECT_TRUE(contains(
      ev, "virtual display: skipping force-focus keeper (no occlusion on isolated output)"));
  EXPECT_FALSE(w->called("focus 3"));
  EXPECT_EQ(w->capture.output_idx, 0);
}

TEST(RunDriver, OptionalStepsFailWithoutChangingTheResult) {
  auto w = world();
  w->process_window = 3;
  w->agent_exits = true;
  w->failing_commands = {"bad pre", "bad post"};
  w->capture_stop_error = "exit status 255";
  w->reframe_error = "shorts reframe: exit status 1";
  Scenario s = scenario();
  s.pre = {"bad pre"};
  s.post = {"bad post", "good post"};
  s.social = SocialConfig{"shorts", std::nullopt};
  const auto r = agent::Run(s, w->env());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_reason, "agent_exited");
  EXPECT_TRUE(r->copies.social_output.empty());
  EXPECT_EQ(json::encode(toJson(*r)).find("social_output"), std::string::npos);
  const auto ev = w->events();
  EXPECT_TRUE(contains(ev, "pre command failed: bad pre \u2014 exit status 1 (continuing)"));
  EXPECT_TRUE(contains(ev, "post command failed: bad post \u2014 exit status 1 (continuing)"));
  EXPECT_TRUE(contains(ev, "screen stop: exit status 255"));
  EXPECT_TRUE(contains(ev, "social reframe failed: shorts reframe: exit status 1"));
  EXPECT_TRUE(w->called("shell good post"));
}

// What is wrong before anything starts ends the run before anything is made
// or run: no pre, so no post.
TEST(RunDriver, RefusesBeforeAnythingStarts) {
  {
    auto w = world();
    w->mkdir_error = "permission denied";
    Scenario s = scenario();
    s.cwd.clear();
    s.pre = {"echo hi"};
    s.post = {"echo bye"};
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "create output folder: permission denied");
    EXPECT_EQ(w->agent.cwd, "/default/cwd");
    EXPECT_FALSE(w->called("launch"));
    EXPECT_FALSE(w->called("shell echo bye"));
  }
  {
    // Another run records in the folder: nothing of it is touched.
    auto w = world();
    w->claim_error = "held by process 4242";
    w->files.insert(kSentinel);
    Scenario s = scenario();
    s.pre = {"echo hi"};
    s.post = {"echo bye"};
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "claim agent cwd /work: held by process 4242");
    // Only the run's own settings file was made (the command line names it;
    // its rules name the folder as it resolves), and it is gone.
    EXPECT_EQ(w->calls(),
              (std::vector<std::string>{"runFolder", "checkLaunch", "makeDirs .", "makeDirs /work",
                                        kWriteSettings, "claim /work", "runFolder gone"}));
  }
  // A prompt that cannot reach the agent whole, or a folder whose name the
  // agent's shell would expand.
  {
    auto w = world();
    w->check_error = "prompt too long: 200000 bytes";
    Scenario s = scenario();
    s.pre = {"echo hi"};
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "launch console: prompt too long: 200000 bytes");
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"runFolder", "checkLaunch", "runFolder gone"}));
    EXPECT_TRUE(w->agent.prompt.starts_with("Do it.\n\n---\nCOMPLETION SIGNAL")) << w->agent.prompt;
  }
  {
    auto w = world();
    Scenario s = scenario();
    s.cwd = "rel$x";  // made absolute, still with its "$"
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "agent cwd: cwd \"/abs/rel$x\" holds \"$\", which the agent's shell would expand "
              "in the completion command");
    EXPECT_TRUE(w->calls().empty());
  }
  // Hooks run tapeloom-helper: without it beside tapeloom a hook run ends
  // before anything is made; a run without hooks never looks for it.
  for (const Completion completion : {Completion::Hook, Completion::Prompt}) {
    auto w = world();
    w->helper_error = "\"/opt/tapeloom/tapeloom-helper\": no executable file there";
    w->agent_finishes = true;
    w->no_wait = true;
    Scenario s = scenario();
    s.completion = completion;
    s.pre = {"echo hi"};
    const auto r = agent::Run(s, w->env());
    if (completion == Completion::Prompt) {
      EXPECT_EQ(answer(r), "agent_done");
      EXPECT_FALSE(w->called("locate helper"));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "locate tapeloom-helper: \"/opt/tapeloom/tapeloom-helper\": no executable file "
              "there");
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"locate helper"}));
  }
  // Only a file the agent made ends the wait: whatever stands at the
  // sentinel's path and cannot be removed ends the run instead.
  for (const bool folder : {true, false}) {
    auto w = world();
    (folder ? w->folders : w->stuck).insert(kSentinel);
    w->files.insert(kSentinel);
    Scenario s = scenario();
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("remove old sentinel: ") +
                                       (folder ? "is a directory" : "permission denied"));
    EXPECT_FALSE(w->called("launch"));
  }
}

// A program the run needs that is not installed, or an agent that is not
// signed in, ends the run before it makes, deletes or starts anything: no
// folder, no transcript cleared, no display, no pre.
TEST(RunDriver, ChecksTheMachineBeforeAnythingStarts) {
  const struct {
    std::string missing;
    bool signed_in;
    bool virtual_display;
    std::string error;
  } cases[] = {
      {"ffprobe", true, false, "locate ffprobe: ffprobe not found on PATH (install ffprobe)"},
      {"claude", true, false, "locate claude: claude not found on PATH (install claude)"},
      {"xvfb", true, true, "locate xvfb: xvfb not found on PATH (install xvfb)"},
      {"", false, false,
       "the agent is not signed in (claude-onboarding): /home/.claude.json does not say "
       "hasCompletedOnboarding; run claude once and sign in; an agent that signs in another way "
       "(an API key, a proxy) is started with --no-sign-in-check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto w = world();
    w->missing_program = c.missing;
    w->signed_in = c.signed_in;
    Scenario s = scenario();
    s.pre = {"echo hi"};
    if (c.virtual_display) s.virtual_display = Size{1280, 720};
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // Only the run's private folder, made and gone: nothing of the user's.
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"runFolder", "checkLaunch", "runFolder gone"}));
    EXPECT_EQ(w->located_display_server, c.virtual_display);
    EXPECT_EQ(w->events(), std::vector<std::string>{});
  }
  // The display server is looked for only where the run makes a display.
  {
    auto w = world();
    w->missing_program = "xvfb";
    w->agent_finishes = true;
    w->no_wait = true;
    EXPECT_EQ(answer(agent::Run(scenario(), w->env())), "agent_done");
    EXPECT_EQ(w->located_display_server, false);
  }
  // An agent that signs in another way is not asked about.
  {
    auto w = world();
    w->signed_in = false;
    w->agent_finishes = true;
    w->no_wait = true;
    RunEnv env = w->env();
    env.check_sign_in = false;
    EXPECT_EQ(answer(agent::Run(scenario(), env)), "agent_done");
    EXPECT_FALSE(w->asked_sign_in);
  }
}

// The default working folder is tapeloom's: each run finds it empty, once it
// holds it and before pre. A folder the scenario names is the user's.
TEST(RunDriver, TheDefaultFolderStartsEmptyAndTheUsersIsLeftAlone) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "default folder" : "the user's folder");
    auto w = world();
    w->agent_finishes = true;
    w->no_wait = true;
    const std::string folder = own ? "/default/cwd" : "/work";
    w->files = {folder + "/hello.sh", folder + "/sub/hello.py", "/default/cwd-other/x"};
    Scenario s = scenario();
    if (own) s.cwd.clear();
    s.pre = {"echo hi"};
    EXPECT_EQ(answer(agent::Run(s, w->env())), "agent_done");
    EXPECT_EQ(w->files.contains(folder + "/hello.sh"), !own);
    EXPECT_EQ(w->files.contains(folder + "/sub/hello.py"), !own);
    EXPECT_TRUE(w->files.contains("/default/cwd-other/x"));
    EXPECT_EQ(w->called("empty " + folder), own);
    if (!own) continue;
    EXPECT_LT(w->indexOf("claim /default/cwd"), w->indexOf("empty /default/cwd"));
    EXPECT_LT(w->indexOf("empty /default/cwd"), w->indexOf("shell echo hi"));
    EXPECT_TRUE(contains(w->events(), "agent cwd: removed 2 entries that earlier runs left"));
  }
  auto w = world();
  w->empty_error = "remove /default/cwd/x: permission denied";
  Scenario s = scenario();
  s.cwd.clear();
  s.pre = {"echo hi"};
  s.post = {"echo bye"};
  const auto r = agent::Run(s, w->env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "empty agent cwd /default/cwd: remove /default/cwd/x: permission denied");
  EXPECT_FALSE(w->called("shell echo hi"));
  EXPECT_FALSE(w->called("launch"));
}

// The answer names a copy of the agent's transcript beside the video, which
// the next run does not delete; without a transcript, the agent's path.
TEST(RunDriver, KeepsTheTranscriptBesideTheVideo) {
  const std::string videos = platform::pathJoin({"videos", "demo"});
  const struct {
    std::string output, transcript, want;
  } cases[] = {
      {"out.mp4", "{\"type\":\"user\"}\n", "out.jsonl"},
      {platform::pathJoin({videos, "run.v2.mkv"}), "{}\n",
       platform::pathJoin({videos, "run.v2.jsonl"})},
      {"out.mp4", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto w = world();
    w->agent_finishes = true;
    w->no_wait = true;
    w->transcript_text = c.transcript;
    Scenario s = scenario();
    s.output = c.output;
    const auto r = agent::Run(s, w->env());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string agents = "/work/transcripts/" + w->agent.session_id + ".jsonl";
    EXPECT_EQ(r->transcript, c.want.empty() ? agents : c.want);
    if (c.want.empty()) continue;
    EXPECT_EQ(w->contents[c.want], c.transcript);
  }
}

// What the programs the run starts say goes to a log beside the video from
// before the first of them starts (the private display) until after the last
// ends; a failure names it once they have said anything.
TEST(RunDriver, KeepsWhatItsProgramsSayInALogBesideTheVideo) {
  {
    auto w = world();
    w->agent_finishes = true;
    w->no_wait = true;
    Scenario s = scenario();
    s.virtual_display = Size{1280, 720};
    s.pre = {"echo hi"};
    s.post = {"echo bye"};
    EXPECT_EQ(answer(agent::Run(s, w->env())), "agent_done");
    EXPECT_LT(w->indexOf("claim /work"), w->indexOf("log children to out.log"));
    EXPECT_LT(w->indexOf("log children to out.log"), w->indexOf("display.start 1280,720"));
    EXPECT_GT(w->indexOf("log closed"), w->indexOf("display.end"));
    EXPECT_GT(w->indexOf("log closed"), w->indexOf("shell echo bye"));
  }
  const std::string log = platform::pathJoin({"videos", "demo.log"});
  for (const bool said : {true, false}) {
    SCOPED_TRACE(said ? "the log was written" : "no log");
    auto w = world();
    w->capture_start_error = "ffmpeg exited during start-up";
    if (said) w->files.insert(log);
    Scenario s = scenario();
    s.output = platform::pathJoin({"videos", "demo.mp4"});
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "start screen capture: ffmpeg exited during start-up" +
                  (said ? " (what the programs it started said is in " + log + ")" : ""));
  }
  // Checks that refuse the run come before any program could say anything.
  auto w = world();
  w->missing_program = "ffmpeg";
  ASSERT_FALSE(agent::Run(scenario(), w->env()).has_value());
  EXPECT_FALSE(w->called("log children to out.log"));
}

TEST(RunDriver, MakesTheVideosFolderBeforePreAndFailsWithoutIt) {
  const std::string output = platform::pathJoin({"videos", "new", "out.mp4"});
  const std::string folder = platform::pathJoin({"videos", "new"});
  {
    auto w = world();
    w->agent_finishes = true;
    Scenario s = scenario();
    s.output = output;
    ASSERT_TRUE(agent::Run(s, w->env()).has_value());
    EXPECT_LT(w->indexOf("makeDirs " + folder), w->indexOf("capture.start " + output));
  }
  {
    // The folder of the video can fail where the working folder did not: before
    // pre has changed anything, so no post either.
    struct FolderlessWorld : FakeWorld {
      Status MakeDirs(const std::string& d) override {
        if (d == platform::pathJoin({"videos", "new"})) return fail("read-only file system");
        return FakeWorld::MakeDirs(d);
      }
    };
    auto w = std::make_shared<FolderlessWorld>();
    Scenario s = scenario();
    s.output = output;
    s.pre = {"pre"};
    s.post = {"post"};
    const auto r = agent::Run(s, w->env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "create output folder: read-only file system");
    for (const char* call : {"shell pre", "launch", "shell post"}) {
      EXPECT_FALSE(w->called(call)) << call;
    }
  }
}

TEST(WaitForConsoleWindow, PrefersANewTerminalThenTheTitledWindowThenTheProcessWindow) {
  using Found = std::pair<screen::Hwnd, bool>;
  const std::string title = "tapeloom agent 0f6c";
  struct Case {
    const char* name;
    screen::Hwnd terminal, titled, process;
    std::uint32_t pid;
    std::string title;  // the console's, as the session gives it
    Found want;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing there", 0, 0, 0, 1, title, {0, false}},
           {"the process's window", 0, 0, 4, 1, "", {4, false}},
           {"no process: no process window", 0, 0, 4, 0, "", {0, false}},
           {"the window of the console's title before the process's",
            0,
            6,
            4,
            1,
            title,
            {6, false}},
           {"the titled window without a process window", 0, 6, 0, 1, title, {6, false}},
           {"another title is not the console's", 0, 6, 4, 1, "tapeloom agent 9d1e", {4, false}},
           {"no title: no titled window", 0, 6, 0, 1, "", {0, false}},
           {"a new terminal before all", 8, 6, 4, 1, title, {8, true}},
       }) {
    SCOPED_TRACE(c.name);
    auto w = world();
    w->terminal_window = c.terminal;
    w->titled_window = c.titled;
    w->process_window = c.process;
    w->console_title = title;
    EXPECT_EQ(waitForConsoleWindow(w->env(), c.pid, c.title, {}, milliseconds(30)), c.want);
  }
}

// The reference page names every field an answer can hold and every
// exit_reason; these fail when the code gains one that the page does not name.

std::string referenceText() {
  // The scenarios folder is the one path into the source tree the tests are given.
  const std::string path =
      platform::pathJoin({TAPELOOM_SCENARIO_DIR, "..", "docs", "reference.md"});
  auto text = platform::readFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

// Every member name at every depth of the document.
void collectKeys(const nlohmann::json& doc, std::set<std::string>& keys) {
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      keys.insert(key);
      collectKeys(value, keys);
    }
  } else if (doc.is_array()) {
    for (const auto& value : doc) collectKeys(value, keys);
  }
}

std::set<std::string> keysOf(const json::Value& v) {
  std::set<std::string> keys;
  collectKeys(nlohmann::json::parse(json::encode(v)), keys);
  return keys;
}

void expectNamed(const std::string& reference, const std::set<std::string>& names,
                 std::string_view what) {
  ASSERT_FALSE(names.empty()) << what;
  for (const std::string& name : names) {
    EXPECT_NE(reference.find("`" + name + "`"), std::string::npos)
        << what << " " << name << " is not in docs/reference.md";
  }
}

TEST(Reference, NamesEveryFieldOfTheAgentResult) {
  Result full{.output = "v.mp4",
              .duration_ms = 1,
              .exit_reason = "agent_exited",
              .agent_exit_code = 1,
              .agent_error = "overloaded",
              .transcript = "t.jsonl",
              .started_at = "2026-12-17T05:26:55.223Z",
              .events = {{.t_ms = 1, .kind = "tool", .tool = "Bash", .summary = "Bash: ls"}}};
  // Every derived file, each under its own name, so that a field the table
  // names wrongly shows.
  for (const copies::Output& o : copies::outputs()) {
    if (o.made) full.copies.*o.made = copies::nameOf(o.kind, full.output);
  }
  const nlohmann::json doc = nlohmann::json::parse(json::encode(toJson(full)));
  for (const copies::Output& o : copies::outputs()) {
    EXPECT_EQ(doc.value(std::string(o.field), ""), copies::nameOf(o.kind, full.output)) << o.field;
  }
  const std::set<std::string> keys = keysOf(toJson(full));
  // Each optional member set must show, or the check below would miss it.
  for (const char* key :
       {"agent_exit_code", "agent_error", "events", "tool", "gif_bytes", "condensed_duration_ms"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }
  expectNamed(referenceText(), keys, "agent result field");
}

TEST(Reference, NamesEveryExitReason) {
  const std::vector<std::string> reasons = exitReasons();
  EXPECT_TRUE(std::find(reasons.begin(), reasons.end(), "agent_done") != reasons.end());
  expectNamed(referenceText(), std::set<std::string>(reasons.begin(), reasons.end()),
              "exit_reason");
}

TEST(Reference, NamesEveryFieldOfVerifyDoctorAndBatch) {
  const std::string reference = referenceText();
  verify::Result checked{.video = "v.mp4", .out_dir = "v-verify", .frames = {"frame_01.png"}};
  checked.samples = {
      {.t_s = 1, .frame = "frame_01.png", .chapter = "Bash: ls", .in_chapter = true}};
  expectNamed(reference, keysOf(verify::toJson(checked)), "verify field");

  const doctor::Report report = doctor::reportOf(
      {{.name = "xvfb", .ok = false, .detail = "not found", .fix = "install", .optional = true}});
  expectNamed(reference, keysOf(doctor::toJson(report)), "doctor field");

  std::set<std::string> batch;
  collectKeys(
      nlohmann::json::parse(batchEnvelope(
          {{"a.md", R"({"ok":false,"error":{"kind":"runtime","message":"m","hint":""}})", false}},
          "SIGINT")),
      batch);
  expectNamed(reference, batch, "batch field");
}

}  // namespace
}  // namespace tapeloom::agent
