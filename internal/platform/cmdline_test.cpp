#include "internal/platform/cmdline.h"

#include <gtest/gtest.h>

namespace tapeloom::platform {
namespace {

TEST(WindowsCommandLine, QuotesByTheRulesCommandLineToArgvWReverses) {
  struct Case {
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"("C:\dir\")", R"("\"C:\dir\\\"")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"\u6f22\u5b57 \u2014", "\"\u6f22\u5b57 \u2014\""},
  };
  for (const Case& c : cases) {
    std::string line;
    appendWindowsArg(line, c.arg);
    EXPECT_EQ(line, c.want) << c.arg;
  }
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\x.exe)", {"-y", "a b"}),
            R"("C:\Program Files\x.exe" -y "a b")");
  EXPECT_EQ(windowsCommandLine(R"(C:\bin\x.exe)", {}), R"(C:\bin\x.exe)");
}

TEST(BatchCommandLine, KeepsEveryArgumentAwayFromCmdSyntax) {
  const auto line = batchCommandLine(R"(C:\Windows\system32\cmd.exe)", R"(C:\npm\claude.cmd)",
                                     {"hello", "two words", "a&b|c<d>e^f", R"(say "hi")", "",
                                      R"(C:\dir\)", "plain-path/x.y:z@1", "!x!"});
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(
      *line,
      R"("C:\Windows\system32\cmd.exe" /e:ON /v:OFF /d /c ""C:\npm\claude.cmd" hello "two words" )"
      R"("a&b|c<d>e^f" "say ""hi""" "" "C:\dir\\" plain-path/x.y:z@1 "!x!"")");

  for (const std::string& bad : {std::string("line\nbreak"), std::string("cr\rhere"),
                                 std::string("nul\0x", 5), std::string("100%")}) {
    const auto refused = batchCommandLine("cmd.exe", "x.cmd", {"ok", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "argument 2 holds a line break, NUL or %, which cannot pass through cmd.exe to a "
              "batch file");
  }
  EXPECT_TRUE(isBatchFile(R"(C:\x\claude.CMD)"));
  EXPECT_TRUE(isBatchFile("run.bat"));
  EXPECT_FALSE(isBatchFile("claude.exe"));
  EXPECT_FALSE(isBatchFile("cmd"));
}

}  // namespace
}  // namespace tapeloom::platform
