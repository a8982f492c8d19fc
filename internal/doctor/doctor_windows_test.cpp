// The Windows set of checks (run under Wine).
#include <gtest/gtest.h>

#include "internal/doctor/doctor_fixture.h"
#include "internal/platform/system.h"

namespace tapeloom::doctor {
namespace {

// With a PATH of two empty files, FFmpeg, ffprobe and PowerShell are missing and the rest pass.
// These three are required, so the report fails.
TEST_F(DoctorPath, ReportsEachMissingProgramWithItsFix) {
  testing::ScopedEnv path("PATH", bin_.path());
  install({"wt.exe", "claude.exe"});
  const Report r = doctor::Run();
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.checks.size(), 7u);
  // Only the three failed checks are encoded. The fix for FFmpeg contains a closing parenthesis
  // followed by a quote, which would end a plain raw string, hence the j delimiter on those
  // pieces.
  EXPECT_EQ(
      json::encode(toJson(Report{false, {r.checks[0], r.checks[1], r.checks[2]}})),
      R"({"ok":false,"checks":[{"name":"ffmpeg","ok":false,"detail":"ffmpeg not found on PATH",)"
      R"j("fix":"winget install ffmpeg  (or download from https://ffmpeg.org/download.html)"},)j"
      R"({"name":"ffprobe","ok":false,"detail":"ffprobe not found on PATH",)"
      R"j("fix":"winget install ffmpeg  (or download from https://ffmpeg.org/download.html)"},)j"
      R"({"name":"powershell","ok":false,"detail":"powershell.exe not found on PATH",)"
      R"("fix":"ships with Windows; check PATH"}]})");
  // The indexes from here on follow the order of the list in Run, so a check inserted there shifts
  // them.
  EXPECT_EQ(r.checks[3].name, "windows-terminal");
  EXPECT_TRUE(r.checks[3].ok);
  EXPECT_EQ(r.checks[3].detail, bin_ / "wt.exe");
  EXPECT_TRUE(r.checks[3].fix.empty());
  EXPECT_EQ(r.checks[4].name, "claude");
  EXPECT_TRUE(r.checks[4].ok);
  EXPECT_EQ(r.checks[5].name, "claude-onboarding");
  EXPECT_TRUE(r.checks[5].ok);
  EXPECT_EQ(r.checks[6].name, "temp-dir-writable");
  EXPECT_TRUE(r.checks[6].ok);
  EXPECT_TRUE(r.checks[6].optional);
  EXPECT_EQ(r.checks[6].detail, platform::tempDir());
  // The probe file is gone again after the check.
  EXPECT_FALSE(
      platform::statPath(platform::tempDir() + platform::kPathSeparator + ".tapeloom-write-check"));

  // The program searched for and the name reported differ: wt.exe is looked up, windows-terminal
  // is written.
  const Check wt = checkOnPath("wt.exe", "windows-terminal", "fix it");
  EXPECT_EQ(json::encode(toJson(Report{true, {wt}})),
            R"({"ok":true,"checks":[{"name":"windows-terminal","ok":true,"detail":)" +
                json::encode(json::Value(bin_ / "wt.exe")) + "}]}");
  const Check none = checkOnPath("nothing.exe", "x", "install it");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.detail, "nothing.exe not found on PATH");
  EXPECT_EQ(none.fix, "install it");
}

// npm installs the agent as claude.cmd in front of the native program: the
// check names the program a run would start, or says why none would.
TEST_F(DoctorPath, TheAgentBehindNpmsShim) {
  testing::ScopedEnv path("PATH", bin_.path());
  // The place the first shim below points to, counted from the shim's own folder. It is not on
  // PATH itself, so a search for claude.exe fails and the check has to go through claude.cmd.
  const std::string program = bin_ / "node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe";
  ASSERT_TRUE(platform::makeDirs(platform::dirName(program)).has_value());
  ASSERT_TRUE(platform::writeFile(program, "").has_value());
  // In a batch file %~dp0 is the folder of the script, here bin_, so the quoted path in the last
  // line comes out as program.
  ASSERT_TRUE(platform::writeFile(bin_ / "claude.cmd",
                                  "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\n"
                                  "EXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n"
                                  "\"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\bin\\"
                                  "claude.exe\"   %*\r\n")
                  .has_value());
  // Index 4 is the agent in Run's list.
  Check c = doctor::Run().checks[4];
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.detail, program);
  EXPECT_TRUE(c.fix.empty());

  // This shim starts node with a script. The native program is still on disk, but nothing here
  // names it, so the check fails and the advice changes from npm to the native program.
  ASSERT_TRUE(platform::writeFile(bin_ / "claude.cmd", "@echo off\r\nnode \"%~dp0\\cli.js\" %*\r\n")
                  .has_value());
  c = doctor::Run().checks[4];
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(c.detail.find("claude.cmd is a batch file") != std::string::npos) << c.detail;
  EXPECT_EQ(c.fix, "install the agent's native program (claude.exe) and put it on PATH");
}

TEST_F(DoctorPath, AnUnwritableTempFolderIsOptional) {
  install({"powershell.exe", "wt.exe", "claude.exe"});
  const std::string list = platform::kWindows ? ";" : ":";
  testing::ScopedEnv path("PATH", testing::standinDir() + list + bin_.path());
  // The folder is never created, so writing the probe file into it fails.
  const std::string missing = bin_ / "no-such-temp";
  // GetTempPath reads TMP first; POSIX reads TMPDIR.
  testing::ScopedEnv tmp("TMP", missing), tmpdir("TMPDIR", missing);
  const Report r = doctor::Run();
  // The failed check is optional, so reportOf leaves the verdict alone.
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.checks.size(), 7u);
  const Check& c = r.checks[6];
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(c.optional);
  EXPECT_TRUE(c.detail.starts_with("temp dir not writable: ")) << c.detail;
  // The fix names the folder just as TMP gave it, with no separator at the end.
  EXPECT_EQ(c.fix, "check permissions on " + missing);
}

}  // namespace
}  // namespace tapeloom::doctor
