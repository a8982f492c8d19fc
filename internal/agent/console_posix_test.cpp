// The launcher's route and file handling, with shell-script stand-ins for the
// agent and xterm.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "internal/agent/console.h"
#include "internal/platform/fs.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

using Args = std::vector<std::string>;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makeDirs(cwd_).has_value());
    s_.cwd = cwd_;
    s_.permission_mode = "dontAsk";
    s_.prompt = "two\nlines with \"quotes\" and $HOME";
  }
  // A stand-in that writes its folder and arguments, NUL-separated, to
  // <name>.log, and what its environment says of colours and the account to
  // <name>.env.
  void install(const std::string& name) {
    const std::string path = bin_ / name;
    ASSERT_TRUE(
        platform::writeFile(
            path,
            "#!/bin/sh\n{ printf '%s\\0' \"$PWD\"; for a in \"$@\"; do printf '%s\\0' "
            "\"$a\"; done; } > \"" +
                (logs_ / name) +
                ".log\"\necho \"COLORTERM=${COLORTERM-unset} IS_DEMO=${IS_DEMO-unset}\" > \"" +
                (logs_ / name) + ".env\"\n")
            .has_value());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Args logged(const std::string& name) {
    const std::string text = testing::readText(logs_ / (name + ".log"));
    Args out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  testing::TempDir bin_, logs_, work_;
  std::string cwd_ = work_ / "cwd";
  // The stand-ins first; the shell's own tools after them.
  testing::ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
  AgentStart s_;
  // xterm's launch has nothing to say.
  const Progress quiet_ = [](std::string_view m) { ADD_FAILURE() << "said: " << m; };
};

// X11's words for the console, and where an unplaced xterm goes.
TEST(ConsoleOnX11, WordsAndDefaultPlace) {
  EXPECT_EQ(describeConsole(0x4d00003, true), "window=0x4d00003 terminal=xterm");
  EXPECT_EQ(kConsoleWords.window, "window");
  const auto r = defaultConsoleRect(1280, 720);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((std::vector<std::int64_t>{r->x, r->y, r->w, r->h}),
            (std::vector<std::int64_t>{0, 0, 1280, 720}))
      << "the whole monitor";
  EXPECT_FALSE(defaultConsoleRect(0, 0).has_value()) << "a monitor of unknown size";
}

// About 100 columns across any monitor, capitals of 20 pixels and more at
// 1080p, never outside the font sizes a scenario may give.
TEST(ConsoleOnX11, FontAndPaddingFollowTheMonitor) {
  const struct {
    std::int64_t w, h, points, padding;
  } cases[] = {
      {1920, 1080, 22, 24},           {1280, 720, 15, 16},  {3840, 2160, 44, 48},
      {2560, 1080, 22, 24},           {1080, 1920, 12, 14}, {320, 200, kMinFontSize, 4},
      {7680, 4320, kMaxFontSize, 96},
  };
  for (const auto& c : cases) {
    const XtermScale scale = xtermScale(c.w, c.h);
    EXPECT_EQ(scale.font_size, c.points) << c.w << "x" << c.h;
    EXPECT_EQ(scale.padding, c.padding) << c.w << "x" << c.h;
  }
}

// xterm's windows as it made them with DejaVu Sans Mono on a 96 dpi Xvfb:
// the estimate is never smaller, and at most 2 pixels a cell larger.
TEST(ConsoleOnX11, EstimatesXtermsWindowFromAbove) {
  const struct {
    std::int64_t columns, rows, points, padding, width, height;
  } measured[] = {
      {10, 10, 6, 0, 50, 100},       {10, 10, 8, 0, 70, 140},      {10, 10, 10, 0, 80, 170},
      {10, 10, 12, 0, 100, 200},     {10, 10, 15, 0, 130, 250},    {10, 10, 32, 0, 270, 530},
      {10, 10, 40, 0, 330, 660},     {100, 30, 14, 16, 1232, 752}, {100, 30, 20, 16, 1732, 1022},
      {100, 30, 22, 16, 1832, 1142},
  };
  for (const auto& m : measured) {
    SCOPED_TRACE(std::to_string(m.points) + " pt");
    const XtermWindow w = xtermWindow(m.columns, m.rows, m.points, m.padding);
    EXPECT_GE(w.width, m.width);
    EXPECT_LE(w.width, m.width + 2 * m.columns);
    EXPECT_GE(w.height, m.height);
    EXPECT_LE(w.height, m.height + 2 * m.rows);
  }
}

// A terminal larger than its monitor keeps its size in characters at a
// smaller font, and gives up characters only below the smallest font.
TEST(ConsoleOnX11, FitsTheTerminalToTheMonitor) {
  const struct {
    std::int64_t columns, rows, points, monitor_w, monitor_h;
    XtermWindow want;
  } cases[] = {
      {80, 24, 15, 1280, 720, {80, 24, 15, 1072, 656}},
      {100, 30, 20, 1280, 720, {100, 30, 12, 1032, 662}},
      {100, 30, 12, 1032, 662, {100, 30, 12, 1032, 662}},
      {100, 30, 12, 1031, 662, {100, 30, 10, 932, 572}},
      {400, 200, 20, 1280, 720, {249, 62, kMinFontSize, 1277, 714}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + " at " +
                 std::to_string(c.points) + " on " + std::to_string(c.monitor_w) + "x" +
                 std::to_string(c.monitor_h));
    const XtermWindow got =
        fitXterm(xtermWindow(c.columns, c.rows, c.points, 16), 16, c.monitor_w, c.monitor_h);
    EXPECT_EQ(
        (std::vector<std::int64_t>{got.columns, got.rows, got.font_size, got.width, got.height}),
        (std::vector<std::int64_t>{c.want.columns, c.want.rows, c.want.font_size, c.want.width,
                                   c.want.height}));
  }
}

TEST_F(Launcher, XtermRunsTheAgentWithThePromptUnchanged) {
  install("claude");
  // A stand-in xterm: it logs its arguments and runs what follows -e.
  const std::string xterm = bin_ / "xterm";
  ASSERT_TRUE(platform::writeFile(
                  xterm,
                  "#!/bin/sh\n{ printf '%s\\0' \"$PWD\"; for a in \"$@\"; do printf '%s\\0' "
                  "\"$a\"; done; } > \"" +
                      (logs_ / "xterm") +
                      ".log\"\n"
                      "while [ \"$1\" != -e ]; do shift; done; shift; exec \"$@\"\n")
                  .has_value());
  std::filesystem::permissions(xterm, std::filesystem::perms::owner_all);
  s_.prompt = "it's \"quoted\" $HOME `date` \\ back\nTAPELOOM_PROMPT\n'@\nlast \\";
  s_.sentinel = cwd_ + "/.tapeloom-done";
  auto session = LaunchClaudeInConsole(s_, -1920, 5, quiet_);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_FALSE((*session)->NoWait()) << "xterm lives as long as the agent";
  // The agent waits for the start signal, which the run gives once the capture runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(logged("claude").empty()) << "started before the signal";
  ASSERT_TRUE((*session)->Go().has_value());
  const auto ended = (*session)->Wait();
  ASSERT_TRUE(ended.has_value()) << "xterm's end is the agent's";
  EXPECT_TRUE(ended->kept_by_terminal);
  EXPECT_FALSE(ended->status.has_value()) << "xterm does not pass the agent's status on";
  ASSERT_TRUE((*session)->Cmd->wait().has_value());
  const std::string script = cwd_ + "/tapeloom-launch.sh";
  // (-1920, 5) is on no monitor: xterm is sized for the primary one.
  const auto [pw, ph] = screen::PrimaryMonitorSize();
  const XtermScale scale = pw > 0 ? xtermScale(pw, ph) : xtermScale(1920, 1080);
  EXPECT_EQ(logged("xterm"),
            (Args{cwd_, "-fa", "DejaVu Sans Mono", "-fs", std::to_string(scale.font_size), "-b",
                  std::to_string(scale.padding), "-bg", "#1e1e1e", "-fg", "#e6e6e6", "-tn",
                  "xterm-256color", "-geometry", "+-1920+5", "-e", "sh", script}));
  EXPECT_EQ(logged("claude"), (Args{cwd_, "--permission-mode", "dontAsk", "--name",
                                    "tapeloom-agent", "--verbose", "--", s_.prompt}));
  EXPECT_EQ(testing::readText(logs_ / "claude.env"), "COLORTERM=truecolor IS_DEMO=1\n");
  EXPECT_NE(testing::readText(script).find("<<'TAPELOOM_PROMPT_1'"), std::string::npos);
  (*session)->Cleanup();
  EXPECT_FALSE(platform::statPath(script).has_value());
  EXPECT_FALSE(platform::statPath(cwd_ + "/.tapeloom-go").has_value());

  // The light theme's colours, the font size and the size in characters asked for.
  // The agent without --verbose and with its account shown: the environment
  // says nothing of it.
  s_.terminal = {.font_size = 20, .theme = "light", .columns = 100, .rows = std::nullopt};
  s_.verbose = false;
  s_.hide_account = false;
  auto light = LaunchClaudeInConsole(s_, 7, 8, quiet_);
  ASSERT_TRUE(light.has_value()) << light.error().message();
  ASSERT_TRUE((*light)->Go().has_value());
  ASSERT_TRUE((*light)->Wait().has_value());
  ASSERT_TRUE((*light)->Cmd->wait().has_value());
  EXPECT_EQ(logged("xterm"),
            (Args{cwd_, "-fa", "DejaVu Sans Mono", "-fs", "20", "-b", std::to_string(scale.padding),
                  "-bg", "#ffffff", "-fg", "#1e1e1e", "-tn", "xterm-256color", "-geometry",
                  "100x24+7+8", "-e", "sh", script}));
  EXPECT_EQ(logged("claude"), (Args{cwd_, "--permission-mode", "dontAsk", "--name",
                                    "tapeloom-agent", "--", s_.prompt}));
  EXPECT_EQ(testing::readText(logs_ / "claude.env"), "COLORTERM=truecolor IS_DEMO=unset\n");
  (*light)->Cleanup();

  // Larger than any monitor the test runs on: fitted, and said.
  s_.terminal = {.font_size = 20, .columns = 300, .rows = 90};
  std::vector<std::string> said;
  auto large = LaunchClaudeInConsole(s_, 7, 8, [&](std::string_view m) { said.emplace_back(m); });
  ASSERT_TRUE(large.has_value()) << large.error().message();
  ASSERT_TRUE((*large)->Go().has_value());
  ASSERT_TRUE((*large)->Wait().has_value());
  ASSERT_TRUE((*large)->Cmd->wait().has_value());
  (*large)->Cleanup();
  const auto [mw, mh] =
      pw > 0 ? std::pair{pw, ph} : std::pair<std::int64_t, std::int64_t>{1920, 1080};
  const XtermWindow fitted =
      fitXterm(xtermWindow(300, 90, 20, scale.padding), scale.padding, mw, mh);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("terminal: 300x90 characters at 20 pt (about ")) << said[0];
  EXPECT_TRUE(said[0].ends_with(" monitor; fitted to it at " + std::to_string(fitted.columns) +
                                "x" + std::to_string(fitted.rows) + " characters at " +
                                std::to_string(fitted.font_size) + " pt (about " +
                                std::to_string(fitted.width) + "x" + std::to_string(fitted.height) +
                                " pixels)"))
      << said[0];
  const Args args = logged("xterm");
  ASSERT_GE(args.size(), 15u);
  EXPECT_EQ(args[4], std::to_string(fitted.font_size));
  EXPECT_EQ(args[14], std::to_string(fitted.columns) + "x" + std::to_string(fitted.rows) + "+7+8");
  EXPECT_LE(fitted.width, mw);
  EXPECT_LE(fitted.height, mh);
  s_.terminal = {};
  // A typed prompt: the agent starts with its flags alone, and the script
  // carries no prompt.
  s_.typed_prompt = true;
  auto typed = LaunchClaudeInConsole(s_, 7, 8, quiet_);
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  ASSERT_TRUE((*typed)->Go().has_value());
  ASSERT_TRUE((*typed)->Wait().has_value());
  ASSERT_TRUE((*typed)->Cmd->wait().has_value());
  EXPECT_EQ(logged("claude"),
            (Args{cwd_, "--permission-mode", "dontAsk", "--name", "tapeloom-agent"}));
  EXPECT_EQ(testing::readText(script).find("TAPELOOM_PROMPT"), std::string::npos);
  (*typed)->Cleanup();
  s_.typed_prompt = false;

  testing::ScopedEnv no_xterm("PATH", logs_.path() + ":" + (bin_.path() + "/none"));
  install("claude");  // into bin_, which is no longer on PATH
  const auto none = LaunchClaudeInConsole(s_, 1, 0, quiet_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("locate claude: ")) << none.error().message();
}

// xterm keeps the agent's status to itself: the script records it and what
// the agent wrote to its standard error, and holds the terminal open on the
// agent's last screen.
TEST_F(Launcher, XtermRecordsTheAgentsEndAndKeepsItsLastScreen) {
  const std::string claude = bin_ / "claude";
  ASSERT_TRUE(platform::writeFile(claude,
                                  "#!/bin/sh\necho on screen\necho \"error: bad $2\" >&2\n"
                                  "echo second >&2\ndate +%s%N > \"" +
                                      (logs_ / "agent.end") + "\"\nexit 7\n")
                  .has_value());
  std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  const std::string xterm = bin_ / "xterm";
  ASSERT_TRUE(
      platform::writeFile(xterm,
                          "#!/bin/sh\nwhile [ \"$1\" != -e ]; do shift; done; shift\n\"$@\" "
                          ">\"" +
                              (logs_ / "screen") + "\" 2>&1\n")
          .has_value());
  std::filesystem::permissions(xterm, std::filesystem::perms::owner_all);
  s_.permission_mode = "bogus";
  s_.exit_status = logs_ / "agent-exit-status";
  s_.error_output = logs_ / "agent-stderr.log";
  auto session = LaunchClaudeInConsole(s_, 1, 1, quiet_);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  ASSERT_TRUE((*session)->Go().has_value());
  ASSERT_TRUE((*session)->Wait().has_value());
  const auto closed = std::chrono::system_clock::now();
  EXPECT_EQ(testing::readText(s_.exit_status), "7\n");
  EXPECT_EQ(testing::readText(s_.error_output), "error: bad bogus\nsecond\n")
      << "its standard error, not its screen";
  const std::string screen = testing::readText(logs_ / "screen");
  for (const char* line : {"on screen\n", "error: bad bogus\n", "second\n"}) {
    EXPECT_NE(screen.find(line), std::string::npos) << "not on screen: " << line;
  }
  const std::int64_t agent_end_ns = std::atoll(testing::readText(logs_ / "agent.end").c_str());
  const auto held = closed.time_since_epoch() - std::chrono::nanoseconds(agent_end_ns);
  EXPECT_GE(held, std::chrono::seconds(kLastScreenSeconds)) << "the terminal closed with the agent";
  (*session)->Cleanup();
}

TEST_F(Launcher, KillTreeEndsEverythingInTheConsole) {
  install("claude");
  // The "terminal" starts a long-lived helper and waits, like an agent would.
  const std::string xterm = bin_ / "xterm";
  ASSERT_TRUE(platform::writeFile(xterm, "#!/bin/sh\nsleep 60 & echo $! > \"" +
                                             (logs_ / "helper.pid") + "\"\nwait\n")
                  .has_value());
  std::filesystem::permissions(xterm, std::filesystem::perms::owner_all);
  auto session = LaunchClaudeInConsole(s_, 1, 1, quiet_);
  ASSERT_TRUE(session.has_value());
  for (int i = 0; i < 200 && testing::readText(logs_ / "helper.pid").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int helper = std::atoi(testing::readText(logs_ / "helper.pid").c_str());
  ASSERT_GT(helper, 0);
  (*session)->KillTree();
  EXPECT_TRUE((*session)->Wait().has_value()) << "the wait ends with the console";
  EXPECT_FALSE((*session)->Cmd->wait().has_value());
  // Ended means gone or a zombie waiting for init: either way no longer running.
  const auto running = [&] {
    const std::string stat = testing::readText("/proc/" + std::to_string(helper) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  };
  for (int i = 0; i < 100 && running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running()) << "the helper in the console's group is gone too";
}

TEST_F(Launcher, RoutesReportTheirFailures) {
  install("claude");
  testing::ScopedEnv only_claude("PATH", bin_.path());
  const auto no_xterm = LaunchClaudeInConsole(s_, 1, 0, quiet_);
  ASSERT_FALSE(no_xterm.has_value());
  EXPECT_TRUE(no_xterm.error().message().starts_with("locate xterm (no console without it): "));

  // An xterm on PATH that cannot start: its interpreter is not there.
  const std::string xterm = bin_ / "xterm";
  ASSERT_TRUE(platform::writeFile(xterm, "#!/nonexistent/interpreter\n").has_value());
  std::filesystem::permissions(xterm, std::filesystem::perms::owner_all);
  s_.cwd = work_ / "missing-folder";
  const auto unwritable = LaunchClaudeInConsole(s_, 1, 0, quiet_);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().message().starts_with("write shell wrapper: "))
      << unwritable.error().message();

  s_.cwd = cwd_;
  const auto no_start = LaunchClaudeInConsole(s_, 1, 0, quiet_);
  ASSERT_FALSE(no_start.has_value());
  EXPECT_TRUE(no_start.error().message().starts_with("start xterm console: "))
      << no_start.error().message();
  EXPECT_FALSE(platform::statPath(cwd_ + "/tapeloom-launch.sh").has_value())
      << "the script goes with the failure";
}

// A link planted at the name of one of tapeloom's files in the working folder
// (the folder may be shared, or come from elsewhere) is replaced, and the file
// it points at is never written.
TEST_F(Launcher, NeverWritesThroughALinkInTheWorkingFolder) {
  install("claude");
  const std::string xterm = bin_ / "xterm";
  ASSERT_TRUE(platform::writeFile(xterm, "#!/bin/sh\nexit 0\n").has_value());
  std::filesystem::permissions(xterm, std::filesystem::perms::owner_all);
  const std::string victim = work_ / "victim.txt";
  ASSERT_TRUE(platform::writeFile(victim, "mine").has_value());
  const std::string script = cwd_ + "/tapeloom-launch.sh", go = cwd_ + "/.tapeloom-go";
  std::filesystem::create_symlink(victim, script);
  std::filesystem::create_symlink(victim, go);
  s_.sentinel = cwd_ + "/.tapeloom-done";
  auto session = LaunchClaudeInConsole(s_, 1, 0, quiet_);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  ASSERT_TRUE((*session)->Go().has_value());
  EXPECT_EQ(testing::readText(victim), "mine");
  for (const std::string& ours : {script, go}) {
    EXPECT_FALSE(std::filesystem::is_symlink(ours)) << ours;
    EXPECT_TRUE(std::filesystem::is_regular_file(ours)) << ours;
  }
  (*session)->Cleanup();
}

}  // namespace
}  // namespace tapeloom::agent
