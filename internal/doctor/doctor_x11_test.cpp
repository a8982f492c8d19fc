// The X11 set of checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/doctor/doctor_fixture.h"

namespace tapeloom::doctor {
namespace {

Check named(const Report& r, std::string_view name) {
  for (const Check& c : r.checks) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no check named " << name;
  return {};
}

TEST_F(DoctorPath, ChecksTheTerminalTheAgentAndTheDisplay) {
  install({"sh", "xterm", "claude"});
  // Only what the test puts there: this machine's own Xvfb stays out of sight.
  testing::ScopedEnv path("PATH", testing::standinDir() + ":" + bin_.path());
  {
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    const Report r = doctor::Run();
    std::vector<std::string> names;
    for (const Check& c : r.checks) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe", "sh", "xterm", "xterm-font",
                                               "claude", "claude-onboarding", "x-display", "xvfb",
                                               "temp-dir-writable"}));
    EXPECT_TRUE(named(r, "ffmpeg").ok) << "the stand-in FFmpeg answers -version";
    EXPECT_EQ(named(r, "ffprobe").detail, testing::standinDir() + "/ffprobe");
    EXPECT_TRUE(named(r, "xterm").ok);
    EXPECT_EQ(named(r, "claude").detail, bin_ / "claude");
    EXPECT_TRUE(named(r, "claude-onboarding").ok);
    const Check x = named(r, "x-display");
    EXPECT_FALSE(x.ok);
    EXPECT_EQ(x.detail, "DISPLAY is not set");
    EXPECT_EQ(x.fix,
              "run in an X session, or install Xvfb for private displays: apt-get install xvfb");
    EXPECT_FALSE(named(r, "xvfb").ok);
    EXPECT_TRUE(named(r, "xvfb").optional);
    EXPECT_EQ(named(r, "xvfb").fix, "apt-get install xvfb");
    EXPECT_FALSE(r.ok) << "no display and no Xvfb: no recording";

    // With Xvfb a recording makes its own display.
    install({"Xvfb"});
    const Report headless = doctor::Run();
    EXPECT_TRUE(named(headless, "x-display").ok);
    EXPECT_EQ(named(headless, "x-display").detail,
              "DISPLAY is not set; recordings start a private Xvfb (" + (bin_ / "Xvfb") + ")");
    EXPECT_TRUE(named(headless, "xvfb").ok);
    EXPECT_TRUE(headless.ok);

    // ... and keeps its cookie in the temporary folder, which it then needs.
    testing::ScopedEnv no_tmp("TMPDIR", bin_ / "no-such-folder");
    const Report no_temp = doctor::Run();
    EXPECT_FALSE(named(no_temp, "temp-dir-writable").ok);
    EXPECT_FALSE(named(no_temp, "temp-dir-writable").optional);
    EXPECT_FALSE(no_temp.ok) << "a run without a desktop cannot start without it";
  }
  {
    // With a desktop the temporary folder is not needed.
    testing::ScopedEnv display("DISPLAY", std::string(":97531"));
    testing::ScopedEnv no_tmp("TMPDIR", bin_ / "no-such-folder");
    EXPECT_TRUE(named(doctor::Run(), "temp-dir-writable").optional);
  }
  testing::ScopedEnv display("DISPLAY", std::string(":97531"));
  const Check x = named(doctor::Run(), "x-display");
  EXPECT_FALSE(x.ok);
  EXPECT_EQ(x.detail, "X display :97531 does not answer");

  testing::ScopedEnv only_bin("PATH", bin_.path());
  ASSERT_TRUE(platform::removeFile(bin_ / "sh").has_value());
  const Report bare = doctor::Run();
  EXPECT_EQ(named(bare, "sh").detail, "sh not found on PATH");
  EXPECT_EQ(named(bare, "sh").fix, "apt-get install dash");
  EXPECT_EQ(named(bare, "ffmpeg").fix, "apt-get install ffmpeg");
  EXPECT_EQ(named(bare, "ffprobe").detail, "ffprobe not found on PATH");
  EXPECT_EQ(named(bare, "ffprobe").fix, "apt-get install ffmpeg");
  EXPECT_FALSE(bare.ok) << "without ffprobe no run can tell that its video plays";
}

// xterm's font as fontconfig answers for it: by the first family name or any
// other it gives, and what is drawn instead when it is missing. A missing font
// does not stop a recording.
TEST_F(DoctorPath, TheTerminalsFontAsFontconfigFindsIt) {
  testing::ScopedEnv path("PATH", bin_.path());
  const struct {
    const char* says;  // fc-match's answer; nullptr: no fc-match
    bool ok;
    std::string detail;
  } cases[] = {
      {"DejaVu Sans Mono\n/fonts/DejaVuSansMono.ttf", true,
       "DejaVu Sans Mono (/fonts/DejaVuSansMono.ttf)"},
      {"DejaVu Sans Mono Book,DejaVu Sans Mono\n/f.ttf", true, "DejaVu Sans Mono (/f.ttf)"},
      {"Noto Sans Mono\n/fonts/NotoSansMono.ttf", false,
       "DejaVu Sans Mono is not installed; xterm would draw with Noto Sans Mono"},
      {"DejaVu Sans\n/fonts/DejaVuSans.ttf", false,
       "DejaVu Sans Mono is not installed; xterm would draw with DejaVu Sans"},
      {nullptr, false, "fc-match not found on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says ? c.says : "no fc-match");
    const std::string fc = bin_ / "fc-match";
    if (c.says) {
      ASSERT_TRUE(
          platform::writeFile(fc, std::string("#!/bin/sh\nprintf '") + c.says + "'\n").has_value());
      std::filesystem::permissions(fc, std::filesystem::perms::owner_all);
    } else {
      (void)platform::removeFile(fc);
    }
    const Check font = named(doctor::Run(), "xterm-font");
    EXPECT_EQ(font.ok, c.ok);
    EXPECT_EQ(font.detail, c.detail);
    EXPECT_TRUE(font.optional);
    EXPECT_EQ(font.fix, c.ok ? "" : "apt-get install fontconfig fonts-dejavu-core");
  }
}

// A run locates what it will start before it starts anything: the programs
// of doctor's checks, the private display's server only when it makes one.
TEST_F(DoctorPath, ARunsProgramsAreLocatedNotRun) {
  install({"xterm", "claude", "Xvfb"});
  testing::ScopedEnv path("PATH", testing::standinDir() + ":" + bin_.path());
  // Located, not run: a stand-in FFmpeg that fails still counts as found.
  testing::ScopedEnv broken("STANDIN_EXIT", "2");
  const auto names = [](const std::vector<Check>& checks) {
    std::vector<std::string> out;
    for (const Check& c : checks) out.push_back(c.name + (c.ok ? "" : " missing"));
    return out;
  };
  EXPECT_EQ(names(runPrograms(false)),
            (std::vector<std::string>{"ffmpeg", "ffprobe", "claude", "xterm"}));
  EXPECT_EQ(names(runPrograms(true)),
            (std::vector<std::string>{"ffmpeg", "ffprobe", "claude", "xterm", "xvfb"}));
  ASSERT_TRUE(platform::removeFile(bin_ / "xterm").has_value());
  testing::ScopedEnv only_bin("PATH", bin_.path());
  const std::vector<Check> bare = runPrograms(false);
  EXPECT_EQ(names(bare), (std::vector<std::string>{"ffmpeg missing", "ffprobe missing", "claude",
                                                   "xterm missing"}));
  EXPECT_EQ(bare[3].fix, "apt-get install xterm");
}

}  // namespace
}  // namespace tapeloom::doctor
