// The X11 set of checks.
#include <gtest/gtest.h>

#include "internal/doctor/doctor_fixture.h"

namespace tapeloom::doctor {
namespace {

TEST_F(DoctorPath, ChecksTheTerminalTheAgentAndTheDisplay) {
  install({"sh", "xterm", "claude"});
  // Only what the test puts there: this machine's own Xvfb stays out of sight.
  testing::ScopedEnv path("PATH", testing::standinDir() + ":" + bin_.path());
  {
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    const Report r = doctor::Run();
    ASSERT_EQ(r.checks.size(), 8u);
    std::vector<std::string> names;
    for (const Check& c : r.checks) names.push_back(c.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ffmpeg", "sh", "xterm", "claude", "claude-onboarding",
                                        "x-display", "xvfb", "temp-dir-writable"}));
    EXPECT_TRUE(r.checks[0].ok) << "the stand-in FFmpeg answers -version";
    EXPECT_TRUE(r.checks[2].ok);
    EXPECT_EQ(r.checks[3].detail, bin_ / "claude");
    EXPECT_TRUE(r.checks[4].ok);
    EXPECT_FALSE(r.checks[5].ok);
    EXPECT_EQ(r.checks[5].detail, "DISPLAY is not set");
    EXPECT_EQ(r.checks[5].fix,
              "run in an X session, or install Xvfb for private displays: apt-get install xvfb");
    EXPECT_FALSE(r.checks[6].ok);
    EXPECT_TRUE(r.checks[6].optional);
    EXPECT_EQ(r.checks[6].fix, "apt-get install xvfb");
    EXPECT_FALSE(r.ok) << "no display and no Xvfb: no recording";

    // With Xvfb a recording makes its own display.
    install({"Xvfb"});
    const Report headless = doctor::Run();
    EXPECT_TRUE(headless.checks[5].ok);
    EXPECT_EQ(headless.checks[5].detail,
              "DISPLAY is not set; recordings start a private Xvfb (" + (bin_ / "Xvfb") + ")");
    EXPECT_TRUE(headless.checks[6].ok);
    EXPECT_TRUE(headless.ok);

    // ... and keeps its cookie in the temporary folder, which it then needs.
    testing::ScopedEnv no_tmp("TMPDIR", bin_ / "no-such-folder");
    const Report no_temp = doctor::Run();
    EXPECT_FALSE(no_temp.checks[7].ok);
    EXPECT_FALSE(no_temp.checks[7].optional);
    EXPECT_FALSE(no_temp.ok) << "a run without a desktop cannot start without it";
  }
  {
    // With a desktop the temporary folder is not needed.
    testing::ScopedEnv display("DISPLAY", std::string(":97531"));
    testing::ScopedEnv no_tmp("TMPDIR", bin_ / "no-such-folder");
    EXPECT_TRUE(doctor::Run().checks[7].optional);
  }
  testing::ScopedEnv display("DISPLAY", std::string(":97531"));
  const Check x = doctor::Run().checks[5];
  EXPECT_FALSE(x.ok);
  EXPECT_EQ(x.detail, "X display :97531 does not answer");

  testing::ScopedEnv only_bin("PATH", bin_.path());
  ASSERT_TRUE(platform::removeFile(bin_ / "sh").has_value());
  const Report bare = doctor::Run();
  EXPECT_EQ(bare.checks[1].detail, "sh not found on PATH");
  EXPECT_EQ(bare.checks[1].fix, "apt-get install dash");
  EXPECT_EQ(bare.checks[0].fix, "apt-get install ffmpeg");
}

}  // namespace
}  // namespace tapeloom::doctor
