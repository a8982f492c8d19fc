#include "internal/agent/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/workspace.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {
namespace {

using std::chrono::milliseconds;

// The run's outside world, recorded. Every call leaves a line in calls(); the
// fields before the run decide what the fakes answer.
class FakeWorld {
 public:
  // The fake agent's sentinel writer may still be sleeping when a run returns.
  ~FakeWorld() {
    for (std::thread& t : threads_) t.join();
  }
  // --- what the world looks like ---
  std::pair<std::int64_t, std::int64_t> primary{2560, 1440};
  std::vector<screen::MonitorInfo> monitors;
  screen::Hwnd terminal_window = 0;  // found as a new terminal window
  screen::Hwnd process_window = 0;   // found as a window of the agent's process
  bool no_wait = false;              // the terminal route
  int agent_exits_after_ms = -1;     // Wait returns then (direct route)
  int sentinel_after_ms = -1;        // the agent creates the sentinel then
  std::string launch_error, capture_start_error, capture_stop_error, reframe_error, mkdir_error,
      check_error, capture_ends_error, display_error;
  bool no_desktop = false;       // the machine has no display of its own
  bool private_displays = true;  // the platform can make one (not on Windows)
  std::set<std::string> failing_commands;
  std::set<std::string> files;       // regular files, as the fake file system has them
  std::set<std::string> folders;     // folders at paths where files are expected
  std::set<std::string> stuck;       // files that cannot be deleted
  bool capture_writes = true;        // the capture leaves a video at the output path
  int interrupt_after_ms = -1;       // a request to stop arrives then, counted from the launch
  std::string interrupt_in_command;  // ... or while this pre/post command runs

  std::vector<std::string> calls() { return journal_->calls(); }
  std::vector<std::string> events() { return journal_->events(); }
  std::size_t indexOf(const std::string& call) {
    const auto c = calls();
    return static_cast<std::size_t>(std::find(c.begin(), c.end(), call) - c.begin());
  }
  bool called(const std::string& call) { return indexOf(call) < calls().size(); }
  CaptureSpec capture;
  std::pair<std::int64_t, std::int64_t> launched_at{-99, -99};

  RunEnv env() {
    RunEnv e;
    e.defaultAgentCwd = [this] { return note("defaultAgentCwd"), std::string("/default/cwd"); };
    e.makeDirs = [this](const std::string& d) -> Status {
      note("makeDirs " + d);
      if (!mkdir_error.empty()) return fail(mkdir_error);
      return {};
    };
    e.ensureTrusted = [this](const std::string& d) { return note("ensureTrusted " + d), Status(); };
    e.removeFile = [this](const std::string& f) -> Status {
      note("removeFile " + f);
      std::lock_guard lock(mu_);
      if (folders.contains(f)) return fail("is a directory");
      if (stuck.contains(f)) return fail("permission denied");
      if (files.erase(f) == 0) return fail("no such file or directory");
      return {};
    };
    e.statPath = [this](const std::string& f) -> tapeloom::Result<platform::FileInfo> {
      note("statPath");
      std::lock_guard lock(mu_);
      if (folders.contains(f)) return platform::FileInfo{.is_dir = true};
      if (files.contains(f)) return platform::FileInfo{.is_regular = true, .size = 1};
      return fail("no such file or directory");
    };
    e.absolutePath = [](const std::string& p) { return p.starts_with("rel") ? "/abs/" + p : p; };
    e.clearAgentSessions = [this](const std::string& d) { note("clearAgentSessions " + d); };
    e.runShell = [this](const std::string& c, milliseconds bound) -> Status {
      note("shell " + c + (bound == kNoBound ? "" : " bounded"));
      if (c == interrupt_in_command) interrupt();
      if (failing_commands.contains(c)) return fail("exit status 1");
      return {};
    };
    e.primaryMonitorSize = [this] { return primary; };
    e.monitorRects = [this] { return monitors; };
    e.snapshotWindowsByClass = [this](std::string_view) {
      return note("snapshot"), screen::WindowSet{};
    };
    e.findNewWindowByClass = [this](std::string_view, const screen::WindowSet&) {
      return terminal_window;
    };
    e.findWindowByPID = [this](std::uint32_t) { return process_window; };
    e.windowTitleByHandle = [](screen::Hwnd) { return std::string("Agent \"console\""); };
    e.moveWindowByHandle = [this](screen::Hwnd h, std::int64_t x, std::int64_t y, std::int64_t w,
                                  std::int64_t hh) {
      return note("moveByHandle " + std::to_string(h) + " " + nums({x, y, w, hh})), Status();
    };
    e.placeWindowByHandle = [this](screen::Hwnd h, std::int64_t x, std::int64_t y) {
      return note("placeByHandle " + std::to_string(h) + " " + nums({x, y})), Status();
    };
    // Placement tasks may outlive the run and the test: they get the journal,
    // which lives as long as they do.
    e.moveWindow = [j = journal_](std::string_view m, std::int64_t x, std::int64_t y,
                                  std::int64_t w, std::int64_t h, std::int64_t t) -> Status {
      j->note("moveWindow " + std::string(m) + " " + nums({x, y, w, h, t}));
      return fail("window not found within " + std::to_string(t) + "ms: " + std::string(m));
    };
    e.forceFocusByHandle = [this](screen::Hwnd h) { note("focus " + std::to_string(h)); };
    e.hideWindowsByTitle = [this](std::string_view t, bool exact, screen::Hwnd except) {
      note("hide " + std::string(t) + (exact ? " exact " : " contains ") + std::to_string(except));
    };
    e.wantsVirtualDisplay = [this](bool asked) {
      return private_displays && (asked || no_desktop);
    };
    e.startVirtualDisplay =
        [this](std::int64_t w,
               std::int64_t h) -> tapeloom::Result<std::unique_ptr<screen::VirtualDisplay>> {
      note("display.start " + nums({w, h}));
      if (!display_error.empty()) return fail(display_error);
      return std::make_unique<Display>(journal_, w, h);
    };
    e.checkLaunch = [this](const Scenario& s) -> Status {
      note("checkLaunch");
      prompt_ = s.prompt;
      if (!check_error.empty()) return fail(check_error);
      return {};
    };
    e.launch = [this](const Scenario& s, const std::string& sentinel, std::int64_t x,
                      std::int64_t y) -> tapeloom::Result<std::shared_ptr<AgentConsole>> {
      note("launch");
      launched_at = {x, y};
      if (interrupt_after_ms >= 0) {
        threads_.emplace_back([this] {
          std::this_thread::sleep_for(milliseconds(interrupt_after_ms));
          interrupt();
        });
      }
      prompt_ = s.prompt;
      if (!launch_error.empty()) return fail(launch_error);
      if (sentinel_after_ms >= 0) {
        threads_.emplace_back([this, sentinel] {
          std::this_thread::sleep_for(milliseconds(sentinel_after_ms));
          std::lock_guard lock(mu_);
          files.insert(sentinel);
        });
      }
      auto agent = std::make_shared<AgentState>();
      agent->journal = journal_;
      agent->no_wait = no_wait;
      agent->exits_after_ms = agent_exits_after_ms;
      return std::make_shared<Console>(agent);
    };
    e.newCapture = [this](const CaptureSpec& c) -> std::unique_ptr<Recorder> {
      capture = c;
      return std::make_unique<Capture>(this);
    };
    e.reframe = [this](const std::string& v, const std::string& f,
                       const std::optional<Rect>&) -> tapeloom::Result<std::string> {
      note("reframe " + v + " " + f);
      if (!reframe_error.empty()) return fail(reframe_error);
      return std::string("social.mp4");
    };
    e.progress = [j = journal_](std::string_view m) { j->event(m); };
    e.interruptedBy = [this] {
      std::lock_guard lock(mu_);
      return interrupted_by_;
    };
    e.onInterrupt = [this](std::function<void()> f) {
      std::lock_guard lock(mu_);
      on_interrupt_ = std::make_shared<std::function<void()>>(std::move(f));
      return platform::InterruptWatch(on_interrupt_);
    };
    e.timing = {milliseconds(60), milliseconds(5), milliseconds(20), milliseconds(40),
                milliseconds(10)};
    return e;
  }

  std::string prompt_;

  // A request to stop from outside, as the platform delivers it.
  void interrupt() {
    std::shared_ptr<std::function<void()>> f;
    {
      std::lock_guard lock(mu_);
      interrupted_by_ = "SIGTERM";
      f = on_interrupt_;
    }
    if (f) (*f)();
  }

 private:
  std::string interrupted_by_;
  std::shared_ptr<std::function<void()>> on_interrupt_;
  struct Journal {
    void note(std::string call) {
      std::lock_guard lock(mu);
      calls_.push_back(std::move(call));
    }
    void event(std::string_view m) {
      std::lock_guard lock(mu);
      events_.emplace_back(m);
    }
    std::vector<std::string> calls() {
      std::lock_guard lock(mu);
      return calls_;
    }
    std::vector<std::string> events() {
      std::lock_guard lock(mu);
      return events_;
    }
    std::mutex mu;
    std::vector<std::string> calls_, events_;
  };
  // What the fake agent shares with the run's exit waiter, which may still be
  // starting to wait when the test has ended: it lives as long as either.
  struct AgentState {
    std::shared_ptr<Journal> journal;
    bool no_wait = false;
    int exits_after_ms = -1;
    std::mutex mu;
    std::condition_variable cv;
    bool killed = false;
  };
  struct Console : AgentConsole {
    explicit Console(std::shared_ptr<AgentState> a) : a(std::move(a)) {}
    std::uint32_t PID() const override { return 4242; }
    bool NoWait() const override { return a->no_wait; }
    void SetKillHwnd(screen::Hwnd h) override {
      a->journal->note("setKillHwnd " + std::to_string(h));
    }
    Status Wait() override {
      std::unique_lock lock(a->mu);
      if (a->exits_after_ms < 0) {
        // Blocks until the console is ended, like a real agent.
        a->cv.wait(lock, [&] { return a->killed; });
        return fail("exit status 1");
      }
      a->cv.wait_for(lock, milliseconds(a->exits_after_ms), [] { return false; });
      return {};
    }
    void KillTree() override {
      a->journal->note("killTree");
      std::lock_guard lock(a->mu);
      a->killed = true;
      a->cv.notify_all();
    }
    void Cleanup() override {
      KillTree();
      a->journal->note("cleanup");
    }
    Status Go() override { return a->journal->note("go"), Status(); }
    std::shared_ptr<AgentState> a;
  };
  struct Display : screen::VirtualDisplay {
    Display(std::shared_ptr<Journal> j, std::int64_t w, std::int64_t h) : j(j), w(w), h(h) {}
    ~Display() override { j->note("display.end"); }
    std::string Describe() const override {
      return "Fake :9 " + std::to_string(w) + "x" + std::to_string(h);
    }
    std::shared_ptr<Journal> j;
    std::int64_t w, h;
  };
  struct Capture : Recorder {
    explicit Capture(FakeWorld* w) : w(w) {}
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
    Status Stop() override {
      w->note("capture.stop");
      if (!w->capture_stop_error.empty()) return fail(w->capture_stop_error);
      return {};
    }
    FakeWorld* w;
  };

  void note(std::string call) { journal_->note(std::move(call)); }
  static std::string nums(std::initializer_list<std::int64_t> v) {
    std::string out;
    for (std::int64_t n : v) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
  }

  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

const std::string kSentinel = platform::pathJoin({"/work", ".tapeloom-done"});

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

TEST(RunDriver, EndsOnTheSentinelAndWindsDownInOrder) {
  FakeWorld w;
  w.terminal_window = 77;
  w.no_wait = true;
  w.sentinel_after_ms = 60;
  w.files.insert(kSentinel);  // left over from an earlier run
  Scenario s = scenario();
  s.window_layout = {{"@console", 10, 20, 800, 600}, {"Notepad", 5, 6, 7, 8}};
  s.pre = {"pre one", "pre two"};
  s.post = {"post one"};
  s.social = SocialConfig{"shorts", std::nullopt};
  const auto r = agent::Run(s, w.env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_reason, "agent_done");
  EXPECT_EQ(r->output, "out.mp4");
  EXPECT_EQ(r->social_output, "social.mp4");
  EXPECT_EQ(json::encode(toJson(*r)),
            R"({"output":"out.mp4","social_output":"social.mp4","duration_ms":)" +
                std::to_string(r->duration_ms) + R"(,"exit_reason":"agent_done"})");

  // The old sentinel is gone before the launch; the prompt carries the request.
  EXPECT_LT(w.indexOf("removeFile " + kSentinel), w.indexOf("launch"));
  EXPECT_LT(w.indexOf("removeFile " + platform::pathJoin({"/work", ".tapeloom-go"})),
            w.indexOf("launch"));
  EXPECT_TRUE(w.prompt_.starts_with("Do it.\n\n---\nCOMPLETION SIGNAL"));
  EXPECT_EQ(s.prompt, w.prompt_) << "the extended prompt stays in the scenario";
  EXPECT_EQ(w.launched_at, (std::pair<std::int64_t, std::int64_t>{10, 20}));
  const std::vector<std::string> order = {"ensureTrusted /work",
                                          "clearAgentSessions /work",
                                          "shell pre one",
                                          "shell pre two",
                                          "snapshot",
                                          "launch",
                                          "setKillHwnd 77",
                                          "moveByHandle 77 10,20,800,600",
                                          "focus 77",
                                          "capture.start out.mp4",
                                          "go",
                                          "capture.stop",
                                          "killTree",
                                          "shell post one",
                                          "reframe out.mp4 shorts",
                                          "cleanup"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(w.indexOf(order[i - 1]), w.indexOf(order[i]))
        << order[i - 1] << " before " << order[i];
  }
  EXPECT_FALSE(w.called("hide claude exact 77")) << "a terminal console hides no claude windows";
  EXPECT_TRUE(w.called("hide pilotx\\Scripts\\python contains 0"));

  const auto ev = w.events();
  EXPECT_EQ(ev.front(), "agent cwd (isolated): /work");
  EXPECT_TRUE(contains(ev, "console hwnd=77 wt=true title=\"Agent \\\"console\\\"\""));
  EXPECT_TRUE(contains(ev, "completion sentinel detected \u2014 agent finished"));
  EXPECT_TRUE(contains(ev, "social output: social.mp4"));
  // The placement task runs on its own and reports its failure.
  for (int i = 0; i < 1000 && !w.called("moveWindow Notepad 5,6,7,8,5000"); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(w.called("moveWindow Notepad 5,6,7,8,5000"));
}

TEST(RunDriver, ARelativeFolderIsMadeAbsoluteForEveryone) {
  FakeWorld w;
  w.sentinel_after_ms = 0;
  Scenario s = scenario();
  s.cwd = "rel";
  s.deadline_sec = 2;
  const auto r = agent::Run(s, w.env());
  ASSERT_TRUE(r.has_value());
  const std::string sentinel = platform::pathJoin({"/abs/rel", ".tapeloom-done"});
  std::string in_prompt = sentinel;
  std::replace(in_prompt.begin(), in_prompt.end(), '\\', '/');
  EXPECT_NE(w.prompt_.find("echo done > \"" + in_prompt + "\""), std::string::npos) << w.prompt_;
  EXPECT_TRUE(w.called("removeFile " + sentinel));
  EXPECT_TRUE(w.called("ensureTrusted /abs/rel")) << "the trust entry names the absolute folder";
  EXPECT_EQ(s.cwd, "/abs/rel");
  EXPECT_EQ(r->exit_reason, "agent_done") << "the run looks where the agent writes";
}

// A private display serves the whole run, pre and post included, and ends on
// every way out after everything that used it.
TEST(RunDriver, APrivateDisplayLastsTheWholeRun) {
  {
    FakeWorld w;
    w.sentinel_after_ms = 0;
    Scenario s = scenario();
    s.virtual_display = Size{1280, 720};
    s.pre = {"pre"};
    s.post = {"post"};
    ASSERT_TRUE(agent::Run(s, w.env()).has_value());
    EXPECT_TRUE(contains(w.events(), "virtual display: Fake :9 1280x720"));
    const std::vector<std::string> order = {
        "display.start 1280,720", "shell pre",  "launch",  "capture.start out.mp4",
        "capture.stop",           "shell post", "cleanup", "display.end"};
    for (const std::string& call : order) ASSERT_TRUE(w.called(call)) << call;
    for (std::size_t i = 1; i < order.size(); ++i) {
      EXPECT_LT(w.indexOf(order[i - 1]), w.indexOf(order[i]))
          << order[i - 1] << " before " << order[i];
    }
  }
  {
    FakeWorld w;  // no desktop: the default size, asked or not
    w.no_desktop = true;
    w.capture_start_error = "x11grab: cannot open display";
    Scenario s = scenario();
    EXPECT_FALSE(agent::Run(s, w.env()).has_value());
    EXPECT_TRUE(w.called("display.start 1920,1080"));
    ASSERT_TRUE(w.called("display.end")) << "ended on a failure too";
    EXPECT_LT(w.indexOf("cleanup"), w.indexOf("display.end"));
  }
  {
    FakeWorld w;  // a desktop, and no wish for another: nothing starts
    w.sentinel_after_ms = 0;
    Scenario s = scenario();
    ASSERT_TRUE(agent::Run(s, w.env()).has_value());
    EXPECT_FALSE(w.called("display.start 1920,1080"));
  }
  {
    FakeWorld w;  // a platform without private displays says so and records its desktop
    w.private_displays = false;
    w.sentinel_after_ms = 0;
    Scenario s = scenario();
    s.virtual_display = Size{1280, 720};
    ASSERT_TRUE(agent::Run(s, w.env()).has_value());
    EXPECT_FALSE(w.called("display.start 1280,720"));
    EXPECT_TRUE(contains(w.events(),
                         "virtual_display: no private display on this platform \u2014 recording "
                         "the desktop"));
  }
  {
    FakeWorld w;
    w.display_error = "locate Xvfb (apt-get install xvfb): not found";
    Scenario s = scenario();
    s.virtual_display = Size{640, 480};
    s.pre = {"pre"};
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "virtual display: locate Xvfb (apt-get install xvfb): not found");
    EXPECT_FALSE(w.called("shell pre"));
    EXPECT_FALSE(w.called("launch"));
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
    FakeWorld w;
    w.monitors = monitors;
    Scenario s = scenario();
    s.deadline_sec = -1;
    s.window_layout = c.layout;
    s.output_idx = c.output_idx;
    ASSERT_TRUE(agent::Run(s, w.env()).has_value());
    EXPECT_EQ(w.launched_at, c.want) << c.output_idx;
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
    FakeWorld w;
    w.primary = {0, 0};
    w.monitors = {{0, 0, 0, 0, true}, {1920, 0, 1280, 720, false}};
    Scenario s = scenario();
    s.deadline_sec = -1;
    s.use_gdigrab = c.gdigrab;
    s.capture_rect = c.rect;
    s.output_idx = c.output_idx;
    ASSERT_TRUE(agent::Run(s, w.env()).has_value());
    const CaptureSpec& got = w.capture;
    EXPECT_EQ(std::tuple(got.kind, got.output_idx, got.x, got.y, got.w, got.h),
              std::tuple(c.want.kind, c.want.output_idx, c.want.x, c.want.y, c.want.w, c.want.h))
        << c.event;
    const auto ev = w.events();
    const bool reported =
        std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("capture rect"); });
    EXPECT_EQ(reported, !c.event.empty());
    EXPECT_TRUE(c.event.empty() || contains(ev, c.event)) << c.event;
  }
}

TEST(RunDriver, EndsOnTheAgentsExitOrTheDeadline) {
  {
    FakeWorld w;
    w.process_window = 5;
    w.agent_exits_after_ms = 50;
    Scenario s = scenario();
    const auto r = agent::Run(s, w.env());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_reason, "agent_exited");
    EXPECT_TRUE(w.called("placeByHandle 5 0,0") == false);
    EXPECT_TRUE(w.called("hide claude exact 5")) << "its own window is spared on every tick";
  }
  {
    // Through the terminal the process cannot stand for the agent.
    FakeWorld w;
    w.terminal_window = 9;
    w.no_wait = true;
    w.agent_exits_after_ms = 0;
    Scenario s = scenario();
    s.deadline_sec = 1;
    const auto r = agent::Run(s, w.env());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_reason, "deadline");
    EXPECT_TRUE(contains(w.events(), "deadline 1s hit \u2014 killing console tree"));
    EXPECT_GE(r->duration_ms, 1000);
  }
  {
    // A negative deadline fires at once, before the first look for the sentinel.
    FakeWorld w;
    w.files.insert(kSentinel);
    w.sentinel_after_ms = 0;
    Scenario s = scenario();
    s.deadline_sec = -5;
    s.window_layout = {{"Browser", 1, 2, 3, 4}};
    const auto r = agent::Run(s, w.env());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_reason, "deadline");
    EXPECT_FALSE(w.called("fileExists"));
  }
}

TEST(RunDriver, ConsoleNotFoundSkipsLayoutAndFocus) {
  FakeWorld w;
  Scenario s = scenario();
  s.deadline_sec = -1;
  s.window_layout = {{"@console", 1, 1, 2, 2}};
  ASSERT_TRUE(agent::Run(s, w.env()).has_value());
  const auto ev = w.events();
  EXPECT_TRUE(contains(ev, "console window not located \u2014 falling back to title match"));
  EXPECT_TRUE(contains(
      ev, "console hwnd unknown \u2014 skipping layout (window-position fallback disabled)"));
  EXPECT_TRUE(contains(ev, "console hwnd unknown \u2014 skipping initial focus"));
  for (const std::string& c : w.calls())
    EXPECT_FALSE(c.starts_with("focus") || c.starts_with("move")) << c;
}

TEST(RunDriver, SecondMonitorSkipsTheFocusKeeperEvenAfterFallingBack) {
  FakeWorld w;
  w.process_window = 3;
  Scenario s = scenario();
  s.deadline_sec = -1;
  s.output_idx = 4;
  ASSERT_TRUE(agent::Run(s, w.env()).has_value());
  const auto ev = w.events();
  EXPECT_TRUE(
      contains(ev, "output_idx=4: only 0 non-primary monitors found, falling back to primary"));
  EXPECT_TRUE(contains(
      ev, "virtual display: skipping force-focus keeper (no occlusion on isolated output)"));
  EXPECT_FALSE(w.called("focus 3"));
  EXPECT_EQ(w.capture.output_idx, 0);
}

TEST(RunDriver, OptionalStepsFailWithoutChangingTheResult) {
  FakeWorld w;
  w.process_window = 3;
  w.agent_exits_after_ms = 10;
  w.failing_commands = {"bad pre", "bad post"};
  w.capture_stop_error = "exit status 255";
  w.reframe_error = "shorts reframe: exit status 1";
  Scenario s = scenario();
  s.pre = {"bad pre"};
  s.post = {"bad post", "good post"};
  s.social = SocialConfig{"shorts", std::nullopt};
  const auto r = agent::Run(s, w.env());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_reason, "agent_exited");
  EXPECT_TRUE(r->social_output.empty());
  EXPECT_EQ(json::encode(toJson(*r)).find("social_output"), std::string::npos);
  const auto ev = w.events();
  EXPECT_TRUE(contains(ev, "pre command failed: bad pre \u2014 exit status 1 (continuing)"));
  EXPECT_TRUE(contains(ev, "post command failed: bad post \u2014 exit status 1 (continuing)"));
  EXPECT_TRUE(contains(ev, "screen stop: exit status 255"));
  EXPECT_TRUE(contains(ev, "social reframe failed: shorts reframe: exit status 1"));
  EXPECT_TRUE(w.called("shell good post"));
}

TEST(RunDriver, FailuresThatEndTheRun) {
  {
    FakeWorld w;
    w.capture_start_error = "ffmpeg not found: nope";
    Scenario s = scenario();
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "start screen capture: ffmpeg not found: nope");
    EXPECT_LT(w.indexOf("killTree"), w.indexOf("cleanup"));
    EXPECT_FALSE(w.called("go")) << "no capture, no start for the agent";
    EXPECT_FALSE(w.called("capture.stop"));
  }
  {
    FakeWorld w;
    w.launch_error = "locate claude.exe: not found";
    Scenario s = scenario();
    s.cwd.clear();
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "launch console: locate claude.exe: not found");
    EXPECT_FALSE(w.called("cleanup"));
    EXPECT_EQ(s.cwd, "/default/cwd");
  }
  {
    FakeWorld w;
    w.mkdir_error = "permission denied";
    Scenario s = scenario();
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "create agent cwd: permission denied");
    EXPECT_FALSE(w.called("launch"));
  }
  // A prompt that cannot reach the agent whole, or a folder whose name the
  // agent's shell would expand, ends the run before anything is made or run.
  {
    FakeWorld w;
    w.check_error = "prompt too long: 200000 bytes";
    Scenario s = scenario();
    s.pre = {"echo hi"};
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "launch console: prompt too long: 200000 bytes");
    EXPECT_EQ(w.calls(), std::vector<std::string>{"checkLaunch"});
    EXPECT_TRUE(w.prompt_.starts_with("Do it.\n\n---\nCOMPLETION SIGNAL")) << w.prompt_;
  }
  {
    FakeWorld w;
    Scenario s = scenario();
    s.cwd = "rel$x";  // made absolute, still with its "$"
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "agent cwd: cwd \"/abs/rel$x\" holds \"$\", which the agent's shell would expand "
              "in the completion command");
    EXPECT_TRUE(w.calls().empty());
  }
}

// A run ends the way it says: no video is no success, and only a file the
// agent made ends the wait.
TEST(RunDriver, NeverReportsARecordingThatIsNotThere) {
  {
    FakeWorld w;
    w.terminal_window = 77;
    w.no_wait = true;
    w.sentinel_after_ms = 30;
    Scenario s = scenario();
    s.output = platform::pathJoin({"videos", "new", "out.mp4"});
    s.post = {"echo post"};
    ASSERT_TRUE(agent::Run(s, w.env()).has_value());
    EXPECT_LT(w.indexOf("makeDirs " + platform::pathJoin({"videos", "new"})),
              w.indexOf("capture.start " + s.output))
        << "the video's folder is made before the capture starts";
  }
  {
    FakeWorld w;
    w.terminal_window = 77;
    w.no_wait = true;
    w.sentinel_after_ms = 30;
    w.capture_writes = false;
    Scenario s = scenario();
    s.post = {"echo post"};
    s.social = SocialConfig{"shorts", std::nullopt};
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "recording not written: out.mp4 is missing or empty");
    EXPECT_TRUE(w.called("shell echo post")) << "the wind-down still runs whole";
    EXPECT_FALSE(w.called("reframe out.mp4 shorts"));
    EXPECT_TRUE(w.called("cleanup"));
  }
  {
    // FFmpeg ends by itself while the agent works: the run ends now, with an
    // error, instead of waiting for its deadline.
    FakeWorld w;
    w.terminal_window = 77;
    w.no_wait = true;
    w.capture_ends_error = "exit status 1";
    Scenario s = scenario();
    s.deadline_sec = 60;
    const auto started = std::chrono::steady_clock::now();
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "screen capture ended early: exit status 1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LT(w.indexOf("capture.stop"), w.indexOf("killTree"));
  }
  for (const bool folder : {true, false}) {
    FakeWorld w;
    (folder ? w.folders : w.stuck).insert(kSentinel);
    w.files.insert(kSentinel);
    Scenario s = scenario();
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("remove old sentinel: ") +
                                       (folder ? "is a directory" : "permission denied"));
    EXPECT_FALSE(w.called("launch"));
  }
}

// A request to stop from outside winds the recording down at once (no tail):
// the capture is stopped so the file is finished, the console ended, post
// commands run with a bound, and the answer is an error.
TEST(RunDriver, InterruptionWindsDownAndAnswersWithAnError) {
  {
    FakeWorld w;
    w.terminal_window = 77;
    w.no_wait = true;
    w.interrupt_after_ms = 60;
    Scenario s = scenario();
    s.tail_ms = 20000;
    s.deadline_sec = 60;
    s.post = {"echo post"};
    s.social = SocialConfig{"shorts", std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "interrupted by SIGTERM");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LT(w.indexOf("capture.stop"), w.indexOf("killTree"));
    EXPECT_LT(w.indexOf("killTree"), w.indexOf("shell echo post bounded"));
    EXPECT_FALSE(w.called("reframe out.mp4 shorts"));
    EXPECT_TRUE(w.called("cleanup"));
    EXPECT_TRUE(contains(w.events(), "interrupted by SIGTERM \u2014 stopping the recording"));
  }
  {
    FakeWorld w;
    w.interrupt_in_command = "first";
    Scenario s = scenario();
    s.pre = {"first", "second"};
    const auto r = agent::Run(s, w.env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "interrupted by SIGTERM");
    EXPECT_FALSE(w.called("shell second"));
    EXPECT_FALSE(w.called("launch")) << "nothing is launched after an interrupted pre";
  }
}

TEST(WaitForConsoleWindow, PrefersANewTerminalThenTheProcessWindow) {
  FakeWorld w;
  const RunEnv env = w.env();
  EXPECT_EQ(waitForConsoleWindow(env, 1, {}, milliseconds(30)),
            (std::pair<screen::Hwnd, bool>{0, false}));
  w.process_window = 4;
  EXPECT_EQ(waitForConsoleWindow(env, 1, {}, milliseconds(30)),
            (std::pair<screen::Hwnd, bool>{4, false}));
  EXPECT_EQ(waitForConsoleWindow(env, 0, {}, milliseconds(30)),
            (std::pair<screen::Hwnd, bool>{0, false}))
      << "no process: no process window";
  w.terminal_window = 8;
  EXPECT_EQ(waitForConsoleWindow(env, 1, {}, milliseconds(30)),
            (std::pair<screen::Hwnd, bool>{8, true}));
}

}  // namespace
}  // namespace tapeloom::agent
