#include "internal/agent/hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

// The hook commands of the settings, by event.
std::map<std::string, std::string> commands(const std::string& settings) {
  const auto doc = nlohmann::json::parse(settings);
  std::map<std::string, std::string> out;
  for (const auto& [event, matchers] : doc["hooks"].items()) {
    out[event] = matchers.at(0).at("hooks").at(0).at("command").get<std::string>();
  }
  return out;
}

// The agent runs a hook whose shell is "powershell" with the real PowerShell 7
// (pwsh).
using testing::findPwsh;

// Runs a hook command as the agent does: with its shell, the event's JSON on
// standard input; what it prints must be nothing.
void runHook(HookShell shell, const std::string& command, const std::string& input) {
  platform::Command cmd{.program = "/bin/sh",
                        .args = {"-c", command},
                        .in = platform::Stdio::Pipe,
                        .out = platform::Stdio::Collect};
  if (shell == HookShell::PowerShell) {
    cmd.program = findPwsh();
    cmd.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", command};
  }
  auto p = platform::Process::start(cmd);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->writeInput(input).has_value());
  p->closeInput();
  const auto said = p->readOutput();
  ASSERT_TRUE(p->wait().has_value()) << command;
  EXPECT_EQ(said.value_or("?"), "") << "a hook prints nothing: " << command;
}

// Without hook completion the settings carry the theme and the rules that let
// the completion command through: no hooks, and the agent's spinner and tips
// as the user has them.
TEST(HookSettings, PromptCompletionSettingsHoldTheThemeAndTheRules) {
  EXPECT_EQ(nlohmann::json::parse(agentSettings("dark", nullptr, HookShell::Posix)),
            nlohmann::json({{"theme", "dark"}}));
  EXPECT_EQ(nlohmann::json::parse(
                agentSettings("dark", nullptr, HookShell::Posix, {"Edit(//w/.tapeloom-done)"})),
            nlohmann::json::parse(
                R"j({"theme": "dark", "permissions": {"allow": ["Edit(//w/.tapeloom-done)"]}})j"));
}

TEST(HookSettings, NameEveryHookTheRunNeeds) {
  const HookFiles files{"/w/.tapeloom-done", "/r/agent-error.json", "/r/events.log"};
  for (const HookShell shell : {HookShell::Posix, HookShell::PowerShell}) {
    const auto doc = nlohmann::json::parse(agentSettings("light", &files, shell));
    EXPECT_EQ(doc["theme"], "light");
    EXPECT_EQ(doc["prefersReducedMotion"], true);
    EXPECT_EQ(doc["spinnerTipsEnabled"], false);
    EXPECT_EQ(doc["disableAllHooks"], false) << "a folder's own settings must not turn them off";
    std::set<std::string> events;
    for (const auto& [event, matchers] : doc["hooks"].items()) {
      events.insert(event);
      const auto& hook = matchers.at(0).at("hooks").at(0);
      EXPECT_EQ(hook["type"], "command");
      // Hidden PowerShell on Windows: Git Bash's console would show in the video.
      EXPECT_EQ(hook.contains("shell"), shell == HookShell::PowerShell);
      if (shell == HookShell::PowerShell) {
        EXPECT_EQ(hook["shell"], "powershell");
      }
      EXPECT_EQ(matchers.at(0).contains("matcher"), event == "PreToolUse" || event == "PostToolUse")
          << event;
    }
    EXPECT_EQ(events, (std::set<std::string>{"Stop", "StopFailure", "UserPromptSubmit",
                                             "PreToolUse", "PostToolUse"}));
  }
}

// The commands under the real sh and the real PowerShell, with paths a user
// may have.
class HookCommands : public ::testing::TestWithParam<HookShell> {};

TEST_P(HookCommands, WriteWhatTheRunReads) {
  if (platform::kWindows) GTEST_SKIP() << "the shells run here on Linux";
  const HookShell shell = GetParam();
  if (shell == HookShell::PowerShell && findPwsh().empty()) {
    GTEST_SKIP() << "no pwsh (scripts/deps installs it where dotnet is)";
  }
  testing::TempDir dir;
  const std::string odd = dir / "it's a $HOME `x` [1];%P% \xC3\xA9";
  ASSERT_TRUE(platform::makeDirs(odd).has_value());
  const HookFiles files{platform::pathJoin({odd, ".tapeloom-done"}),
                        platform::pathJoin({odd, "agent-error.json"}),
                        platform::pathJoin({odd, "events.log"})};
  const auto c = commands(agentSettings("dark", &files, shell));

  runHook(shell, c.at("Stop"), R"({"hook_event_name":"Stop","stop_hook_active":false})");
  EXPECT_TRUE(platform::statPath(files.sentinel)->is_regular);

  const std::string failure =
      "{\"hook_event_name\":\"StopFailure\",\n\"last_assistant_message\":\"API Error: 400 "
      "\xC3\xA9\"}";
  runHook(shell, c.at("StopFailure"), failure);
  EXPECT_EQ(testing::readText(files.failure), failure);
  EXPECT_FALSE(platform::statPath(files.failure + ".tmp").has_value());

  // Hooks of tools run at once each leave one whole line, stamped.
  std::vector<std::thread> hooks;
  for (int i = 0; i < 8; ++i) {
    hooks.emplace_back([&, i] {
      runHook(shell, c.at(i % 2 ? "PreToolUse" : "PostToolUse"),
              "{\"tool_name\":\"Bash\",\r\n\"n\":" + std::to_string(i) + "}\n");
    });
  }
  for (std::thread& t : hooks) t.join();
  const std::string log = testing::readText(files.events);
  std::set<std::string> seen;
  std::size_t from = 0;
  for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = log.substr(from, end - from);
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, space).size(), 13u) << "milliseconds since the epoch: " << line;
    const auto event = nlohmann::json::parse(line.substr(space + 1));
    seen.insert(std::to_string(event["n"].get<int>()));
  }
  EXPECT_EQ(from, log.size()) << "the log ends with a whole line";
  EXPECT_EQ(seen.size(), 8u) << log;
}

INSTANTIATE_TEST_SUITE_P(Shells, HookCommands,
                         ::testing::Values(HookShell::Posix, HookShell::PowerShell),
                         [](const auto& info) {
                           return info.param == HookShell::Posix ? "Sh" : "PowerShell";
                         });

TEST(AgentErrorMessage, TakesTheAgentsOwnWords) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"rate_limit","last_assistant_message":"API Error: 429 slow down"})",
       "API Error: 429 slow down"},
      {R"({"error":"rate_limit","last_assistant_message":""})", "rate_limit"},
      {R"({"error":{"type":"overloaded"}})", R"({"type":"overloaded"})"},
      {"not json", "the agent stopped on an error it did not describe"},
      {"", "the agent stopped on an error it did not describe"},
      {"[1]", "the agent stopped on an error it did not describe"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(agentErrorMessage(input), want) << input;
}

TEST(NewSessionId, IsAFreshVersion4Uuid) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newSessionId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace tapeloom::agent
