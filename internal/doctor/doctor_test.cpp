#include "internal/doctor/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/doctor/doctor_fixture.h"
#include "internal/platform/system.h"

namespace tapeloom::doctor {
namespace {

// The carriage return of a Windows line end stays, since only the line feed cuts.
TEST(FirstLine, CutsAtTheFirstLineFeedOnly) {
  EXPECT_EQ(firstLine("a\nb\n"), "a");
  EXPECT_EQ(firstLine("a\r\nb"), "a\r");
  EXPECT_EQ(firstLine("no line feed"), "no line feed");
  EXPECT_EQ(firstLine(""), "");
}

TEST_F(DoctorPath, ChecksReportWhatTheyFound) {
  testing::ScopedEnv path("PATH", bin_.path());
  const char* tool = platform::kWindows ? "tool.exe" : "tool";
  // An empty file is enough, because checkOnPath locates a program and does not start it.
  install({tool});
  const Check found = checkOnPath(tool, "a-tool", "fix it");
  // The fix passed in is missing from the JSON, as a passing check drops it. The path is encoded
  // separately because Windows backslashes are escaped in JSON.
  EXPECT_EQ(json::encode(toJson(Report{true, {found}})),
            R"({"ok":true,"checks":[{"name":"a-tool","ok":true,"detail":)" +
                json::encode(json::Value(bin_ / tool)) + "}]}");
  const Check none = checkOnPath("nothing", "x", "install it");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.detail, "nothing not found on PATH");
  EXPECT_EQ(none.fix, "install it");

  // PATH still holds nothing but the tool installed above, so FFmpeg is missing.
  const Check ffmpeg = checkFFmpeg();
  EXPECT_FALSE(ffmpeg.ok);
  EXPECT_EQ(ffmpeg.detail, "ffmpeg not found on PATH");
  EXPECT_EQ(ffmpeg.fix, kFFmpegFix);

  const Check temp = checkTempDirWritable();
  EXPECT_TRUE(temp.ok);
  EXPECT_TRUE(temp.optional);
  EXPECT_EQ(temp.detail, platform::tempDir());
  EXPECT_FALSE(
      platform::statPath(platform::pathJoin({platform::tempDir(), ".tapeloom-write-check"})));

  // A link planted at the probe's name is not written through: the file it
  // names keeps its content, and the check says the folder is not usable.
  testing::TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  ASSERT_TRUE(platform::writeFile(victim, "keep me").has_value());
  const std::string probe = platform::pathJoin({platform::tempDir(), ".tapeloom-write-check"});
  // With an error code create_symlink does not throw; where links may not be made, the part below
  // is skipped.
  std::error_code ec;
  std::filesystem::create_symlink(victim, probe, ec);
  if (!ec) {
    const Check planted = checkTempDirWritable();
    // This removes the link and not the file it names, and comes before the expectations so that
    // the shared temporary folder is left as it was.
    std::filesystem::remove(probe);
    EXPECT_FALSE(planted.ok);
    EXPECT_TRUE(planted.detail.starts_with("temp dir not writable: ")) << planted.detail;
    EXPECT_EQ(testing::readText(victim), "keep me");
  }

  // The third check has failed, since ok defaults to false, but it is optional. In the second
  // report none is required, and that alone turns the verdict.
  const Report verdict = reportOf({found, temp, Check{.name = "optional", .optional = true}});
  EXPECT_TRUE(verdict.ok) << "a failed optional check does not fail the report";
  EXPECT_FALSE(reportOf({found, none}).ok);
}

// Until the agent has been run and signed in once it opens on its welcome
// screen, and a recording would show nothing else.
TEST_F(DoctorPath, TheAgentMustHaveBeenSetUp) {
  const std::string config = home_ / ".claude.json";
  // The file that SetUp wrote passes before the cases replace it.
  EXPECT_EQ(checkAgentReady().detail, config);
  EXPECT_TRUE(checkAgentReady().ok);
  const struct {
    const char* text;  // nullptr: no file
    std::string detail;
  } cases[] = {
      {nullptr, config + " cannot be read: "},
      {"{broken", config + " is not JSON: "},
      {R"({"projects":{}})", config + " does not say hasCompletedOnboarding"},
      {R"({"hasCompletedOnboarding":false})", config + " does not say hasCompletedOnboarding"},
      {R"({"hasCompletedOnboarding":"true"})", config + " does not say hasCompletedOnboarding"},
      {"[true]", config + " does not say hasCompletedOnboarding"},
  };
  for (const auto& c : cases) {
    // The first case removes the fixture's file and writes none, so in the second there is nothing
    // to remove; a failed removal is accepted when the file is absent.
    ASSERT_TRUE(platform::removeFile(config).has_value() || !platform::statPath(config));
    if (c.text) {
      ASSERT_TRUE(platform::writeFile(config, c.text).has_value());
    }
    const Check got = checkAgentReady();
    EXPECT_FALSE(got.ok) << (c.text ? c.text : "no file");
    // A prefix, because the system's or the parser's own words follow in the first two cases.
    EXPECT_TRUE(got.detail.starts_with(c.detail)) << got.detail;
    EXPECT_TRUE(got.fix.starts_with("run claude once in a terminal and sign in")) << got.fix;
    EXPECT_EQ(got.name, "claude-onboarding");
  }
  // The last case left [true] in the file, so the onboarding check fails the report whatever the
  // other checks find.
  EXPECT_FALSE(doctor::Run().ok) << "a required check";
}

TEST_F(DoctorPath, FFmpegVersionLineAndFailure) {
  auto path = testing::standinPath();
  {
    testing::ScopedEnv version("STANDIN_VERSION", "ffmpeg version 7.1-full\r\nbuilt with gcc\r\n");
    const Check c = checkFFmpeg();
    EXPECT_TRUE(c.ok);
    // The second line is cut off, while the carriage return before the line feed is kept and shows
    // up escaped in the JSON.
    EXPECT_EQ(c.detail, "ffmpeg version 7.1-full\r");
    EXPECT_EQ(
        json::encode(toJson(Report{true, {c}})),
        R"({"ok":true,"checks":[{"name":"ffmpeg","ok":true,"detail":"ffmpeg version 7.1-full\r"}]})");
  }
  {
    testing::ScopedEnv version("STANDIN_VERSION", "no line feed at all");
    EXPECT_EQ(checkFFmpeg().detail, "no line feed at all");
  }
  // The program is found but exits with 2, which makes the version check fail and leaves the fix
  // empty.
  testing::ScopedEnv status("STANDIN_EXIT", "2");
  const Check broken = checkFFmpeg();
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.detail, "ffmpeg found but version check failed: exit status 2");
  EXPECT_TRUE(broken.fix.empty());
}

}  // namespace
}  // namespace tapeloom::doctor
