// The shorts reframe with the real FFmpeg.
#include <gtest/gtest.h>

#include "internal/agent/social.h"
#include "internal/platform/fs.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

TEST(ReframeMedia, MakesAPortraitVideoAndLeavesNothingOnFailure) {
  testing::TempDir dir;
  const std::string video = dir / "wide.mp4";
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=1", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const auto social = reframeForSocial(video, "shorts", Rect{40, 20, 400, 300});
  ASSERT_TRUE(social.has_value()) << social.error().message();
  EXPECT_EQ(*social, dir / "wide-social.mp4");
  EXPECT_EQ(testing::probeEntry(*social, "width,height"), "1080\n1920");
  EXPECT_EQ(testing::probeEntry(*social, "codec_name"), "h264");

  const auto failed = reframeShorts(dir / "missing.mp4", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "shorts reframe: exit status 1");
  EXPECT_FALSE(platform::statPath(dir / "missing-social.mp4").has_value());
}

// The social copy of ".mp4" is "-social.mp4", which FFmpeg must not take for
// an option; a ":" early in the name must not make it a protocol.
TEST(ReframeMedia, AwkwardNamesReachFfmpegAsFiles) {
  testing::TempDir dir;
  const testing::ScopedCwd cwd(dir.path());
  for (const std::string video : {".mp4", "10:30.mp4"}) {
    ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=1",
                                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                    "yuv420p", "./" + video}));
    const auto social = reframeForSocial(video, "shorts", std::nullopt);
    ASSERT_TRUE(social.has_value()) << video << ": " << social.error().message();
    EXPECT_EQ(*social, socialPath(video));
    EXPECT_EQ(testing::probeEntry("./" + *social, "width,height"), "1080\n1920") << video;
  }
}

}  // namespace
}  // namespace tapeloom::agent
