#include "internal/agent/console.h"

#include <gtest/gtest.h>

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
