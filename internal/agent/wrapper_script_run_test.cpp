// The PowerShell wrapper script exactly as tapeloom writes it, run by a
// PowerShell: on Linux the real PowerShell 7 (pwsh), in the Windows build our
// stand-in for Windows PowerShell 5.1, so that both answer the same table.
//
// Only the folder and the agent are Linux paths here: the script enters the
// folder, writes its records there and starts the agent, so these must exist
// where pwsh runs; the Linux build's pathJoin joins them with "/", and nothing
// else changes. The other paths the agent is started with (its settings, its
// MCP config) are only text that it is given, and stay Windows paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/agent/console.h"
#include "internal/agent/workspace.h"
#include "internal/agent/wrapper_script.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

using platform::kWindows;
// Where the stand-in agent records its arguments, relative: in the folder it
// was started in.
constexpr std::string_view kArgvName = "argv.json";

// A prompt line that would run as code if a here-string held the prompt and
// ended before it; the next line opens a here-string of its own, so that the
// rest of the script still parses and the command really runs.
std::string breakout(const std::string& closer, const std::string& eol) {
  return "first" + eol + closer + eol + "New-Item -ItemType File -Path 'MARKER'" + eol +
         "$rest = @'" + eol + "last";
}

std::string longPrompt() {
  std::string out;
  for (int i = 0; out.size() < 30000; ++i) {
    out += "Line " + std::to_string(i) +
           " of a long prompt: 'single', \"double\" and C:\\dir\\ with $HOME and `t.\n";
  }
  out.resize(30000);
  return out;
}

struct Row {
  std::string name;
  std::string folder;
  std::string prompt;  // MARKER: a file that only a prompt run as code would make
};

// Prompts and folders that broke the script or could. pwsh on Linux, unlike
// PowerShell on Windows, expands ~ and wildcards in an argument without white
// space, so a prompt without any would not test the script.
std::vector<Row> table() {
  return {
      {"'@ after a lone CR", "with space", breakout("'@", "\r")},
      {"'@ after CR LF", "it's", breakout("'@", "\r\n")},
      {"'@ after LF", "[1]", breakout("'@", "\n")},
      {"'@ on the first line", "*", breakout("'@", "\n").substr(6)},
      {"\u2018@ at a line start", "?", breakout("\u2018@", "\n")},
      {"\u2019@ at a line start", ";", breakout("\u2019@", "\r\n")},
      {"\u201A@ at a line start", "plain", breakout("\u201A@", "\r")},
      {"\u201B@ at a line start", "plain", breakout("\u201B@", "\n")},
      {"\"@ at a line start", "\u00e9 \u6f22\u5b57 \U0001F600", "first\n\"@\nlast \"@"},
      {"typographic quotes", "it\u2019s \u2018q\u2019",
       "\u2018single\u2019 \u201Cdouble\u201D \u2019\u2019doubled\u2018\u2018 \u201E\u201A "
       "x\u2018; New-Item -ItemType File -Path MARKER; \u201By"},
      {"'", "plain", "it's'; New-Item -ItemType File -Path MARKER; 'x"},
      {"$(...)", "plain", "see $(New-Item -ItemType File -Path 'MARKER') and $env:PATH"},
      {"${x}", "plain", "${x} ${env:PATH} @(1) @{a=1} $PID"},
      {"a backtick at the end of a line", "plain", "one `\ntwo `\r\nthree `"},
      {"\" and \\\" and \\\\\"", "plain",
       "say \"hi\", \\\"hi\\\" and \\\\\"hi\\\\\", an odd \" one, \"\" and \\\\\\\" too"},
      {"quotes around all the white space", "plain", "\"a b\""},
      {"; & |", "plain",
       "a; New-Item -ItemType File -Path 'MARKER'; b & c | d && e || f > g < h 2>&1"},
      {"%PATH%", "plain", "echo %PATH% %% ^& ^| ^^"},
      {"non-ASCII", "plain", "caf\u00e9, \u6f22\u5b57, \U0001F600, \u00a0nbsp, \u2028 and \u0085"},
      {"30,000 characters", "plain", longPrompt()},
      {"empty lines", "plain", "one\n\ntwo\r\n\r\nthree\r\rfour"},
      {"a first line that starts with -", "plain", "- first bullet\n- second"},
      {"a prompt that starts with --", "plain", "--help me"},
      {"a backslash at the end", "plain", "ends with \\"},
      {"backslashes at the end, no white space", "plain", "C:\\dir\\\\"},
      {"a tab the only white space", "plain", "a\tb\\"},
      {"a lone CR at the end", "plain", "ends with CR\r"},
      {"LF at the end", "plain", "ends with LF\n"},
  };
}

// What the run starts the agent with, in the folder cwd.
AgentStart agentFor(const std::string& cwd, const std::string& prompt, bool completion_paragraph) {
  AgentStart s;
  s.cwd = cwd;
  s.permission_mode = "dontAsk";
  s.session_id = "0f8b3c52-6a1e-4c2b-9d7e-5a4f3e2d1c0b";
  s.settings = "C:\\Users\\Demo User\\AppData\\Local\\Temp\\tapeloom-1\\settings.json";
  s.model = "opus";
  s.mcp_config = "C:\\cfg\\mcp servers.json";
  s.allowed_tools = {"Read", "Bash(git log:*)"};
  s.prompt = completion_paragraph
                 ? appendCompletionInstruction(prompt, platform::pathJoin({cwd, kSentinelName}))
                 : prompt;
  return s;
}

// Where two argument lists part, told briefly: a whole 30,000-character prompt
// would bury it.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    if (i >= want.size() || i >= got.size()) {
      return "argument " + std::to_string(i) +
             (i < got.size() ? " is one too many: " : " missing: ") +
             ::testing::PrintToString((i < got.size() ? got : want)[i].substr(0, 80));
    }
    if (want[i] == got[i]) continue;
    const auto at = static_cast<std::size_t>(
        std::mismatch(want[i].begin(), want[i].end(), got[i].begin(), got[i].end()).first -
        want[i].begin());
    const std::size_t from = at < 20 ? 0 : at - 20;
    return "argument " + std::to_string(i) + " differs at byte " + std::to_string(at) + ": want " +
           ::testing::PrintToString(want[i].substr(from, 60)) + ", got " +
           ::testing::PrintToString(got[i].substr(from, 60));
  }
  return "";
}

std::vector<std::string> recordedArgs(const std::string& folder) {
  const std::string text = testing::readText(platform::pathJoin({folder, kArgvName}));
  if (text.empty()) return {"(the agent did not start)"};
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return {"(no JSON array: " + text.substr(0, 80) + ")"};
  return doc.get<std::vector<std::string>>();
}

// One row in one folder of its own, under one PowerShell.
struct ScriptRun {
  const Row* row;
  bool completion_paragraph;
  AgentStart agent;
  std::string script;
  std::string marker;
};

// The runs of the whole table, each with its script written and its start
// signal given, under base.
std::vector<ScriptRun> prepare(const std::string& base) {
  std::vector<ScriptRun> runs;
  static const std::vector<Row> rows = table();
  for (const Row& row : rows) {
    for (const bool completion : {true, false}) {
      const std::string parent = platform::pathJoin({base, std::to_string(runs.size())});
      std::string folder = row.folder;
      // No name on Windows holds * or ?.
      if (kWindows) {
        std::replace_if(
            folder.begin(), folder.end(), [](char c) { return c == '*' || c == '?'; }, '_');
      }
      const std::string cwd = platform::pathJoin({parent, folder});
      EXPECT_TRUE(platform::makeDirs(cwd).has_value()) << cwd;
      const std::string marker = platform::pathJoin({parent, "marker"});
      std::string prompt = row.prompt;
      for (std::size_t at; (at = prompt.find("MARKER")) != std::string::npos;) {
        prompt.replace(at, 6, marker);
      }
      ScriptRun run{&row, completion, agentFor(cwd, prompt, completion),
                    platform::pathJoin({cwd, kWrapperScriptName}), marker};
      EXPECT_TRUE(
          platform::writeFile(run.script, wrapperScript(run.agent, testing::exe("argv_echo")))
              .has_value());
      EXPECT_TRUE(platform::writeFile(platform::pathJoin({cwd, kGoName}), "").has_value());
      runs.push_back(std::move(run));
    }
  }
  // A typed prompt: the agent gets its flags alone, whatever the prompt holds.
  for (const Row& row : rows) {
    const std::string cwd = platform::pathJoin({base, std::to_string(runs.size()), "typed"});
    EXPECT_TRUE(platform::makeDirs(cwd).has_value()) << cwd;
    ScriptRun run{&row, true, agentFor(cwd, row.prompt, true),
                  platform::pathJoin({cwd, kWrapperScriptName}),
                  platform::pathJoin({base, "typed-marker"})};
    run.agent.typed_prompt = true;
    EXPECT_TRUE(platform::writeFile(run.script, wrapperScript(run.agent, testing::exe("argv_echo")))
                    .has_value());
    EXPECT_TRUE(platform::writeFile(platform::pathJoin({cwd, kGoName}), "").has_value());
    runs.push_back(std::move(run));
  }
  return runs;
}

void expectExactArguments(const std::vector<ScriptRun>& runs, const std::string& shell) {
  for (const ScriptRun& run : runs) {
    const std::string where = shell + ", " + run.row->name + ", folder " +
                              ::testing::PrintToString(run.row->folder) +
                              (run.agent.typed_prompt     ? ", typed"
                               : run.completion_paragraph ? ", completion paragraph"
                                                          : ", as written");
    EXPECT_EQ(difference(agentArguments(run.agent), recordedArgs(run.agent.cwd)), "") << where;
    EXPECT_FALSE(platform::statPath(run.marker).has_value()) << where << ": the prompt ran as code";
  }
}

// PowerShell 7 passes arguments to a native program in one of two ways, set by
// $PSNativeCommandArgumentPassing: Legacy, as Windows PowerShell 5.1 does (the
// argument in double quotes where it holds white space, what is inside left
// alone; on Linux .NET then splits that command line by the rules
// CommandLineToArgvW follows), and Windows, the default of 7.3 and later on
// Windows (each argument escaped for those rules, which on Linux means it is
// handed over as it is). The variable is set before the script runs, in the
// same process: -Command sets it and calls the script with &, whose scope sees
// it, and the script stays as written. One pwsh per mode runs every script of
// the table in turn (each in a folder of its own, each parsed from its own
// file), as starting pwsh takes over a second.
TEST(WrapperScriptRun, TheAgentGetsExactlyItsArgumentsAndNothingElseRuns) {
  testing::TempDir dir;
  testing::ScopedEnv record("STANDIN_ARGV_JSON", std::string(kArgvName));
  if (kWindows) {
    // The stand-in for Windows PowerShell 5.1, started as the terminal starts it.
    const std::vector<ScriptRun> runs = prepare(dir / "5.1");
    for (const ScriptRun& run : runs) {
      auto shell = platform::Process::start(
          {.program = testing::exe("powershell"),
           .args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", run.script},
           .dir = run.agent.cwd,
           .err = platform::Stdio::ParentStderr});
      ASSERT_TRUE(shell.has_value()) << shell.error().message();
      (void)shell->wait();
    }
    expectExactArguments(runs, "the PowerShell stand-in");
    return;
  }
  const std::string pwsh = testing::findPwsh();
  if (pwsh.empty()) GTEST_SKIP() << "no pwsh (scripts/deps installs it where dotnet is)";
  std::vector<std::pair<std::string, std::vector<ScriptRun>>> modes;
  std::vector<platform::Process> shells;
  for (const char* mode : {"Legacy", "Windows"}) {
    std::vector<ScriptRun> runs = prepare(dir / mode);
    std::string list;
    for (const ScriptRun& run : runs) list += run.script + "\n";
    const std::string list_file = dir / (std::string(mode) + ".list");
    ASSERT_TRUE(platform::writeFile(list_file, list).has_value());
    const std::string command =
        "$PSNativeCommandArgumentPassing = '" + std::string(mode) +
        "'\n"
        "foreach ($script in [IO.File]::ReadAllLines(" +
        psQuote(list_file) +
        ")) {\n"
        "  try { & $script } catch { [Console]::Error.WriteLine(\"${script}: $_\") }\n"
        "}\n";
    auto shell =
        platform::Process::start({.program = pwsh,
                                  .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                           "Bypass", "-Command", command},
                                  .dir = dir.path(),
                                  .err = platform::Stdio::ParentStderr});
    ASSERT_TRUE(shell.has_value()) << shell.error().message();
    shells.push_back(std::move(*shell));
    modes.emplace_back(mode, std::move(runs));
  }
  for (auto& shell : shells) EXPECT_TRUE(shell.wait().has_value());
  for (const auto& [mode, runs] : modes) expectExactArguments(runs, "pwsh, " + mode + " mode");
}

// The script under real PowerShell as the terminal starts it (-File, in the
// scenario's folder).
class WrapperScriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kWindows) GTEST_SKIP() << "the real PowerShell runs these on Linux";
    pwsh_ = testing::findPwsh();
    if (pwsh_.empty()) GTEST_SKIP() << "no pwsh (scripts/deps installs it where dotnet is)";
  }

  // The script of a scenario in cwd, written to the folder script_dir.
  std::string write(const std::string& cwd, const std::string& script_dir) {
    const std::string script = platform::pathJoin({script_dir, kWrapperScriptName});
    EXPECT_TRUE(platform::writeFile(
                    script, wrapperScript(agentFor(cwd, "Go.", true), testing::exe("argv_echo")))
                    .has_value());
    return script;
  }

  platform::Command command(const std::string& script, const std::string& cwd) const {
    return {.program = pwsh_,
            .args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script},
            .dir = cwd,
            .err = platform::Stdio::ParentStderr};
  }

  std::string pwsh_;
  testing::TempDir dir_;
  testing::ScopedEnv record_{"STANDIN_ARGV_JSON", std::string(kArgvName)};
};

// The parent of a process, from Linux's /proc; 0 when it is gone.
std::uint32_t parentOf(std::uint32_t pid) {
  const std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  // pid (name) state ppid ...: the name may hold spaces and parentheses.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  unsigned long ppid = 0;
  return std::sscanf(stat.c_str() + name_end + 1, " %*c %lu", &ppid) == 1
             ? static_cast<std::uint32_t>(ppid)
             : 0;
}

// The record names the PowerShell that runs the script. pwsh installed as a
// .NET tool is a launcher that runs PowerShell as its child; powershell.exe on
// Windows is PowerShell itself.
TEST_F(WrapperScriptFile, RecordsThePowerShellProcessId) {
  // -File takes the script's path as it is, wildcard characters and all.
  const std::string cwd = dir_ / "it's [1] \u00e9";
  ASSERT_TRUE(platform::makeDirs(cwd).has_value());
  auto shell = platform::Process::start(command(write(cwd, cwd), cwd));
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  // The script waits for the start signal: PowerShell still runs meanwhile.
  const std::string record = platform::pathJoin({cwd, kLaunchPidName});
  std::optional<std::uint32_t> pid;
  for (int i = 0; i < 200 && !(pid = parseLaunchPid(testing::readText(record))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(pid.has_value()) << ::testing::PrintToString(testing::readText(record));
  EXPECT_TRUE(*pid == shell->pid() || parentOf(*pid) == shell->pid())
      << "recorded " << *pid << ", started " << shell->pid();
  EXPECT_NE(
      testing::readText("/proc/" + std::to_string(*pid) + "/cmdline").find(kWrapperScriptName),
      std::string::npos)
      << "the recorded process does not run the script";
  ASSERT_TRUE(platform::writeFile(platform::pathJoin({cwd, kGoName}), "").has_value());
  EXPECT_TRUE(shell->wait().has_value());
  EXPECT_EQ(recordedArgs(cwd), agentArguments(agentFor(cwd, "Go.", true)));
}

// The agent waits for the start signal, and starts without it after 30 s.
TEST_F(WrapperScriptFile, GateOpensOnTheSignalOrAfterThirtySeconds) {
  using Clock = std::chrono::steady_clock;
  const std::string signalled = dir_ / "signalled";
  const std::string forgotten = dir_ / "forgotten";
  ASSERT_TRUE(platform::makeDirs(signalled).has_value());
  ASSERT_TRUE(platform::makeDirs(forgotten).has_value());
  const auto started = Clock::now();
  auto waiting = platform::Process::start(command(write(forgotten, forgotten), forgotten));
  auto signalling = platform::Process::start(command(write(signalled, signalled), signalled));
  ASSERT_TRUE(waiting.has_value() && signalling.has_value());
  const auto agentStarted = [](const std::string& cwd) {
    return platform::statPath(platform::pathJoin({cwd, kArgvName})).has_value();
  };
  const auto waitFor = [](const auto& condition, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!condition() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  };

  // The script has begun once it records its process id; the gate comes soon after.
  EXPECT_TRUE(waitFor(
      [&] {
        return platform::statPath(platform::pathJoin({signalled, kLaunchPidName})).has_value();
      },
      std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(agentStarted(signalled)) << "started before the signal";
  ASSERT_TRUE(platform::writeFile(platform::pathJoin({signalled, kGoName}), "").has_value());
  EXPECT_TRUE(waitFor([&] { return agentStarted(signalled); }, std::chrono::seconds(10)))
      << "the gate did not open on the signal";
  EXPECT_TRUE(signalling->wait().has_value());

  EXPECT_TRUE(waitFor([&] { return agentStarted(forgotten); }, std::chrono::seconds(60)))
      << "the agent never started without the signal";
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(waiting->wait().has_value());
}

TEST_F(WrapperScriptFile, AMissingFolderEndsTheScriptWithAnError) {
  const std::string missing = dir_ / "gone [1]";
  const std::string script = write(missing, dir_.path());
  // PowerShell's error goes to standard error, read here through sh; no colour
  // codes in it.
  testing::ScopedEnv plain("NO_COLOR", std::string("1"));
  auto shell =
      platform::Process::start({.program = "/bin/sh",
                                .args = {"-c", "exec \"$0\" \"$@\" 2>&1", pwsh_, "-NoProfile",
                                         "-ExecutionPolicy", "Bypass", "-File", script},
                                .dir = dir_.path(),
                                .out = platform::Stdio::Collect});
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  const std::string said = shell->readOutput().value_or("");
  EXPECT_FALSE(shell->wait().has_value()) << "the script went on";
  EXPECT_NE(said.find("Set-Location"), std::string::npos) << said;
  EXPECT_NE(said.find(missing), std::string::npos) << said;
  EXPECT_FALSE(platform::statPath(dir_ / kArgvName).has_value()) << "the agent started elsewhere";
}

}  // namespace
}  // namespace tapeloom::agent
