// The poster made by the real FFmpeg.
#include <gtest/gtest.h>

#include "internal/copies/copies.h"
#include "internal/copies/poster.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

TEST(PosterMedia, IsAPictureOfTheVideo) {
  testing::TempDir dir;
  const std::string video = dir / "busy 100%.mp4";
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10:duration=3", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const std::string poster = nameOf(Kind::Poster, video);
  EXPECT_EQ(poster, dir / "busy 100%-poster.png");
  ASSERT_TRUE(makePoster(video, poster, {}).has_value());
  EXPECT_EQ(testing::probeEntry(poster, "width,height"), "1280\n720");
}

}  // namespace
}  // namespace tapeloom::copies
