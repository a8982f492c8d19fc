// The shorts reframe with the real FFmpeg.
#include <gtest/gtest.h>

#include "internal/copies/copies.h"
#include "internal/copies/social.h"
#include "internal/platform/fs.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

TEST(ReframeMedia, MakesAPortraitVideoAndLeavesNothingOnFailure) {
  testing::TempDir dir;
  const std::string video = dir / "wide.mp4";
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=1", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const std::string social = nameOf(Kind::Social, video);
  EXPECT_EQ(social, dir / "wide-social.mp4");
  const auto made = reframeForSocial(video, social, "shorts", Rect{40, 20, 400, 300});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(testing::probeEntry(social, "width,height"), "1080\n1920");
  EXPECT_EQ(testing::probeEntry(social, "codec_name"), "h264");

  const auto failed =
      reframeForSocial(dir / "missing.mp4", dir / "missing-social.mp4", "shorts", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("shorts reframe: ")) << failed.error().message();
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
    const std::string social = nameOf(Kind::Social, video);
    const auto made = reframeForSocial(video, social, "shorts", std::nullopt);
    ASSERT_TRUE(made.has_value()) << video << ": " << made.error().message();
    EXPECT_EQ(testing::probeEntry("./" + social, "width,height"), "1080\n1920") << video;
  }
}

// The first frame of a video, grey, one byte per pixel.
std::string greyFrame(const std::string& video) {
  const auto frame = platform::runCollect({.program = testing::realTool("ffmpeg"),
                                           .args = {"-v", "error", "-i", video, "-frames:v", "1",
                                                    "-vf", "format=gray", "-f", "rawvideo", "-"}});
  return frame ? *frame : std::string();
}

// The RGB picture of a video's last frame.
std::string lastFrame(const std::string& video) {
  const auto frame =
      platform::runCollect({.program = testing::realTool("ffmpeg"),
                            .args = {"-v", "error", "-sseof", "-0.2", "-i", video, "-frames:v", "1",
                                     "-vf", "format=rgb24", "-f", "rawvideo", "-"}});
  return frame ? *frame : std::string();
}

// The whole copy of a small console on which a line appears at the bottom: a
// 1080x1920 frame of the terminal's colour, the line zoomed into the middle
// band, the title at the top where there is one, nothing elsewhere.
TEST(ReframeMedia, FollowsTheConsoleOnItsOwnBackground) {
  testing::TempDir dir;
  const std::string video = dir / "desk.mp4";
  ASSERT_TRUE(testing::makeMedia(
      {"-f", "lavfi", "-i",
       "color=c=0x203040:size=1280x720:rate=10:duration=3,"
       "drawbox=x=40:y=60:w=300:h=14:color=white:t=fill,"
       "drawbox=x=40:y=640:w=360:h=14:color=white:t=fill:enable='gte(t,1)'",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  for (const std::string title : {"", "A TITLE"}) {
    SCOPED_TRACE(title);
    const std::string social = nameOf(Kind::Social, video);
    const auto made = reframeForSocial(video, social, "shorts", Rect{0, 0, 1280, 720}, {}, 0,
                                       {.title = title, .cues = {}});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(testing::probeEntry(social, "width,height"), "1080\n1920");
    const std::string frame = lastFrame(social);
    ASSERT_EQ(frame.size(), 1080u * 1920u * 3);
    const auto grey = [&](int x, int y) {
      const std::size_t at = (static_cast<std::size_t>(y) * 1080 + x) * 3;
      return (static_cast<unsigned char>(frame[at]) + static_cast<unsigned char>(frame[at + 1]) +
              static_cast<unsigned char>(frame[at + 2])) /
             3;
    };
    // The terminal's own colour around everything, give or take the video's
    // colour conversion.
    for (const auto& [x, y] : {std::pair{5, 5}, {1075, 1915}, {540, 1700}}) {
      const std::size_t at = (static_cast<std::size_t>(y) * 1080 + x) * 3;
      EXPECT_NEAR(static_cast<unsigned char>(frame[at]), 0x20, 6) << x << "," << y;
      EXPECT_NEAR(static_cast<unsigned char>(frame[at + 2]), 0x40, 6) << x << "," << y;
    }
    // Bright rows: the new line in the band, large; the title above it.
    int band_rows = 0, title_rows = 0, other_rows = 0;
    for (int y = 0; y < 1920; ++y) {
      bool bright = false;
      for (int x = 0; x < 1080 && !bright; x += 2) bright = grey(x, y) > 180;
      if (!bright) continue;
      if (y >= kBandTop && y < kBandTop + kBandH) {
        ++band_rows;
      } else if (y >= kTitleTop && y < kBandTop) {
        ++title_rows;
      } else {
        ++other_rows;
      }
    }
    // The 14-pixel line at capitals' zoom (1.8 at most) or more.
    EXPECT_GE(band_rows, 20);
    EXPECT_EQ(title_rows > 10, !title.empty());
    EXPECT_EQ(other_rows, 0);
  }
}

// The copy starts where it is told, on the agent's first screen: an empty
// second (black) before it is left out, and the copy is that much shorter.
TEST(ReframeMedia, StartsWhereTold) {
  testing::TempDir dir;
  const std::string video = dir / "late.mp4";
  ASSERT_TRUE(testing::makeMedia(
      {"-f", "lavfi", "-i",
       "color=black:size=640x360:rate=10:duration=2,drawbox=w=640:h=360:color=white:t=fill:"
       "enable='gte(t,1)'",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const std::string social = nameOf(Kind::Social, video);
  const auto made = reframeForSocial(video, social, "shorts", std::nullopt, {}, 1000);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string frame = greyFrame(social);
  ASSERT_EQ(frame.size(), 1080u * 1920u);
  EXPECT_GT(static_cast<unsigned char>(frame[960 * 1080 + 540]), 200) << "starts on black";
  const double length = std::stod(testing::probeEntry(social, "duration"));
  EXPECT_NEAR(length, 1.0, 0.15);
}

}  // namespace
}  // namespace tapeloom::copies
