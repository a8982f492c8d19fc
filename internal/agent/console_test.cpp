#include "internal/agent/console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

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
  // (Measured with the prompt first; the agent's own order has the same length.)
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->substr(0, out->find('\n')).size(), 2 * lo) << "the prompt arrived whole";
  if (platform::kPathSeparator == '/') {
    args[0] = promptOf(hi);
    EXPECT_FALSE(platform::runCollect({.program = agent, .args = args}).has_value())
        << "one byte more does not start on Linux either";
  }
}

// npm's cmd-shim: for a native program the shim starts it with every argument;
// for a Node.js script it goes through node and cmd.exe, which no prompt with
// line breaks survives, so such shims (and any other batch file) are refused.
TEST(NpmShim, OnlyAShimForANativeProgramIsFollowed) {
  const std::string head =
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\n"
      "SETLOCAL\r\nCALL :find_dp0\r\n";
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {head + "\"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe\"   %*\r\n",
       "node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe"},
      {"@\"%~dp0\\bin\\Claude.EXE\" %*\n", std::nullopt},  // "@" in front: not the shape
      {"\"%~dp0\\bin\\Claude.EXE\" %*\n", "bin\\Claude.EXE"},
      {head + "IF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n"
              "  SET \"_prog=node\"\r\n)\r\n\r\nendLocal & goto #_undefined_# 2>NUL || title "
              "%COMSPEC% & \"%_prog%\"  \"%dp0%\\node_modules\\x\\cli.js\" %*\r\n",
       std::nullopt},
      {head + "\"%dp0%\\node.exe\"  \"%dp0%\\cli.js\" %*\r\n", std::nullopt},
      {head + "\"%dp0%\\bin\\claude.exe\" --debug %*\r\n", std::nullopt},
      {head + "\"%dp0%\\%OTHER%\\claude.exe\" %*\r\n", std::nullopt},
      {head + "\"%dp0%\\bin\\claude.cmd\" %*\r\n", std::nullopt},
      {"@echo off\r\nclaude.exe %*\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(npmShimTarget(c.text), c.target) << c.text;
}

TEST(WrapperScript, IsTheEightLinesByteForByte) {
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  EXPECT_EQ(psQuote(""), "''");
  // PowerShell ends a quoted string at a typographic quote as well.
  EXPECT_EQ(psQuote("a\u2019b\u2018c"), "'a\u2019\u2019b\u2018\u2018c'");
  Scenario s;
  s.permission_mode = "dontAsk";
  s.cwd = "C:\\demo\\it's";
  s.prompt =
      "Say \"hi\" to $USER in \"C:\\dir\\\"\n'@ not the end\r'@ after CR\r\n\u2018@ quote\n"
      "ends with \\";
  // The PowerShell's record of its id, then what starts the agent.
  const std::string script = wrapperScript(s, "C:\\bin\\claude.exe");
  const std::string record = "Set-Content -LiteralPath 'C:\\demo\\it''s" +
                             std::string(1, platform::kPathSeparator) +
                             "tapeloom-launch.pid' -Value $PID\n";
  EXPECT_EQ(script.substr(0, record.size()), record);
  EXPECT_EQ(
      script.substr(record.size()),
      "Set-Location -LiteralPath 'C:\\demo\\it''s' -ErrorAction Stop\n"
      "$prompt = @'\n"
      "Say \"hi\" to $USER in \"C:\\dir\\\"\n"
      " '@ not the end\r '@ after CR\r\n \u2018@ quote\n"
      "ends with \\\n"
      "'@\n"
      "$escapedPrompt = $prompt -replace '(\\\\*)\"', '$1$1\\\"' -replace '(\\\\+)\\z', '$1$1'\n"
      "for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath 'C:\\demo\\it''s" +
          std::string(1, platform::kPathSeparator) +
          ".tapeloom-go'); $i++) { Start-Sleep -Milliseconds 100 }\n"
          "& 'C:\\bin\\claude.exe' '--permission-mode' 'dontAsk' '--name' 'tapeloom-agent' '--' "
          "$escapedPrompt\n");
  // Unescaped, a first line starting with '@ would end the here-string and the
  // rest of the prompt would run as PowerShell code.
  s.prompt = "'@ first line\n'@";
  EXPECT_NE(wrapperScript(s, "c").find("$prompt = @'\n '@ first line\n '@\n'@\n"),
            std::string::npos);
}

// What Set-Content -Encoding Unicode writes: a byte-order mark, then UTF-16LE.
std::string utf16File(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (const char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Windows PowerShell 5.1's Set-Content writes in the ANSI code page unless told
// otherwise; with -Encoding it writes UTF-8 or UTF-16 after a byte-order mark.
TEST(LaunchPid, ReadsWhatSetContentWrites) {
  const std::string utf8_bom = "\xEF\xBB\xBF";
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"4312\r\n", 4312},
      {utf8_bom + "4312\r\n", 4312},
      {utf16File(u"4312\r\n"), 4312},
      {" \t4294967295 \n", 4294967295u},
      {"4294967296\r\n", std::nullopt},  // beyond a process id
      {"0\r\n", std::nullopt},
      {"-12\r\n", std::nullopt},
      {"12 34\r\n", std::nullopt},
      {"12a\r\n", std::nullopt},
      {utf16File(u"12\u0663\r\n"), std::nullopt},  // a digit, but not an ASCII one
      {"\r\n", std::nullopt},
      {"", std::nullopt},
      {utf16File(u""), std::nullopt},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(parseLaunchPid(bytes), want) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace tapeloom::agent
