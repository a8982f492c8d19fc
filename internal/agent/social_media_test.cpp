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

// crop: console: the console's rectangle fills the copy's width; one that
// reaches past the video is cut at its edge.
TEST(ReframeMedia, TheConsoleFillsTheWidth) {
  testing::TempDir dir;
  const std::string video = dir / "desk.mp4";
  ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i",
                                  "color=black:size=1280x720:rate=10:duration=1,drawbox=x=100:y="
                                  "100:w=640:h=360:color=white:t=fill",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                  video}));
  const auto social = reframeForSocial(video, "shorts", Rect{100, 100, 640, 360}, {}, true);
  ASSERT_TRUE(social.has_value()) << social.error().message();
  EXPECT_EQ(testing::probeEntry(*social, "width,height"), "1080\n1920");
  // A row through the middle: white from edge to edge.
  const auto row =
      platform::runCollect({.program = testing::realTool("ffmpeg"),
                            .args = {"-v", "error", "-i", *social, "-frames:v", "1", "-vf",
                                     "format=gray,crop=1080:1:0:960", "-f", "rawvideo", "-"}});
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 1080u);
  for (std::size_t x : {std::size_t{4}, std::size_t{540}, std::size_t{1075}}) {
    EXPECT_GT(static_cast<unsigned char>((*row)[x]), 200) << "at x=" << x;
  }
  EXPECT_TRUE(reframeForSocial(video, "shorts", Rect{1000, 600, 640, 360}, {}, true).has_value())
      << "a console partly off the video";
}

}  // namespace
}  // namespace tapeloom::agent
