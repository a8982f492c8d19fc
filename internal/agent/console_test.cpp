#include "internal/agent/console.h"

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

using Args = std::vector<std::string>;

TEST(AgentFlags, FollowTheScenario) {
  Scenario s;
  s.permission_mode = "dontAsk";
  EXPECT_EQ(agentFlags(s), (Args{"--permission-mode", "dontAsk", "--name", "tapeloom-agent"}));
  s.model = "opus";
  s.mcp_config = "C:\\cfg\\mcp.json";
  s.allowed_tools = {"Read", "Write"};
  EXPECT_EQ(agentFlags(s), (Args{"--permission-mode", "dontAsk", "--name", "tapeloom-agent",
                                 "--model", "opus", "--strict-mcp-config", "--mcp-config",
                                 "C:/cfg/mcp.json", "--allowedTools", "Read,Write"}));
}

// The refused length is the platform's real limit: the longest prompt the
// check lets through still starts the program (the argument echo stands in for
// the agent) and arrives whole; one more character is refused.
TEST(PromptLimit, RefusesExactlyWhatCannotStart) {
  const std::string agent = testing::exe("argv_echo");
  Scenario s;
  s.permission_mode = "dontAsk";
  s.model = "opus";
  const auto promptOf = [](std::size_t n) {
    std::string p(n, 'x');
    for (std::size_t i = 7; i < n; i += 40) p[i] = i % 80 == 7 ? ' ' : '"';
    return p;
  };
  std::size_t lo = 0, hi = 1 << 20;  // fits at lo, not at hi
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    s.prompt = promptOf(mid);
    (checkPromptFits(s, agent) ? lo : hi) = mid;
  }
  ASSERT_GT(lo, 10000u);

  s.prompt = promptOf(hi);
  const auto refused = checkPromptFits(s, agent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("prompt too long: "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find(std::to_string(hi)), std::string::npos)
      << "it says how long the prompt is: " << refused.error().message();

  s.prompt = promptOf(lo);
  std::vector<std::string> args = {s.prompt};
  for (const std::string& f : agentFlags(s)) args.push_back(f);
  const auto out = platform::runCollect({.program = agent, .args = args});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->substr(0, out->find('\n')).size(), 2 * lo) << "the prompt arrived whole";
  if (platform::kPathSeparator == '/') {
    args[0] = promptOf(hi);
    EXPECT_FALSE(platform::runCollect({.program = agent, .args = args}).has_value())
        << "one byte more does not start on Linux either";
  }
}

TEST(WrapperScript, IsTheSixLinesByteForByte) {
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  EXPECT_EQ(psQuote(""), "''");
  // PowerShell ends a quoted string at a typographic quote as well.
  EXPECT_EQ(psQuote("a\u2019b\u2018c"), "'a\u2019\u2019b\u2018\u2018c'");
  Scenario s;
  s.permission_mode = "dontAsk";
  s.cwd = "C:\\demo\\it's";
  s.prompt = "Say \"hi\" to $USER in \"C:\\dir\\\"\n'@ not the end\nends with \\";
  EXPECT_EQ(
      wrapperScript(s, "C:\\bin\\claude.exe"),
      "Set-Location 'C:\\demo\\it''s'\n"
      "$prompt = @'\n"
      "Say \"hi\" to $USER in \"C:\\dir\\\"\n"
      " '@ not the end\n"
      "ends with \\\n"
      "'@\n"
      "$escapedPrompt = $prompt -replace '(\\\\*)\"', '$1$1\\\"' -replace '(\\\\+)\\z', '$1$1'\n"
      "& 'C:\\bin\\claude.exe' $escapedPrompt '--permission-mode' 'dontAsk' '--name' "
      "'tapeloom-agent'\n");
  // Unescaped, a first line starting with '@ would end the here-string and the
  // rest of the prompt would run as PowerShell code.
  s.prompt = "'@ first line\n'@";
  EXPECT_NE(wrapperScript(s, "c").find("$prompt = @'\n '@ first line\n '@\n'@\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tapeloom::agent
