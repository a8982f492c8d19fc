// The X11 set of checks.
#include <gtest/gtest.h>

#include "internal/doctor/doctor_fixture.h"

namespace tapeloom::doctor {
namespace {

TEST_F(DoctorPath, ChecksTheTerminalTheAgentAndTheDisplay) {
  install({"xterm", "claude"});
  testing::ScopedEnv path("PATH", testing::standinDir() + ":" + bin_.path() + ":/bin:/usr/bin");
  {
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    const Report r = doctor::Run();
    ASSERT_EQ(r.checks.size(), 7u);
    std::vector<std::string> names;
    for (const Check& c : r.checks) names.push_back(c.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ffmpeg", "sh", "xterm", "claude", "claude-onboarding",
                                        "x-display", "temp-dir-writable"}));
    EXPECT_TRUE(r.checks[0].ok) << "the stand-in FFmpeg answers -version";
    EXPECT_TRUE(r.checks[2].ok);
    EXPECT_EQ(r.checks[3].detail, bin_ / "claude");
    EXPECT_TRUE(r.checks[4].ok);
    EXPECT_FALSE(r.checks[5].ok);
    EXPECT_EQ(r.checks[5].detail, "DISPLAY is not set");
    EXPECT_FALSE(r.ok) << "no display, no recording";
  }
  testing::ScopedEnv display("DISPLAY", std::string(":97531"));
  const Check x = doctor::Run().checks[5];
  EXPECT_FALSE(x.ok);
  EXPECT_EQ(x.detail, "X display :97531 does not answer");

  testing::ScopedEnv only_bin("PATH", bin_.path());
  const Report bare = doctor::Run();
  EXPECT_EQ(bare.checks[1].detail, "sh not found on PATH");
  EXPECT_EQ(bare.checks[1].fix, "apt-get install dash");
  EXPECT_EQ(bare.checks[0].fix, "apt-get install ffmpeg");
}

}  // namespace
}  // namespace tapeloom::doctor
