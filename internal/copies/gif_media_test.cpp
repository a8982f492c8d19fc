// The GIF copy made by the real FFmpeg.
#include <gtest/gtest.h>

#include "internal/copies/copies.h"
#include "internal/copies/gif.h"
#include "internal/platform/fs.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

// A busy terminal for a minute: a new line of text every tenth of a second.
TEST(GifMedia, FitsItsSizeAndPlays) {
  testing::TempDir dir;
  const std::string video = dir / "busy 100%.mp4";
  ASSERT_TRUE(testing::makeMedia(
      {"-f", "lavfi", "-i",
       "color=0x1e1e1e:size=1280x720:rate=10:duration=60,"
       "drawtext=text='line %{n} of the build log, step %{pts\\:hms}':fontcolor=white:fontsize=22:"
       "x=20:y=mod(n*26\\,680)",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const std::string out = nameOf(Kind::Gif, video);
  EXPECT_EQ(out, dir / "busy 100%.gif");
  const GifConfig limits{.width = 960, .fps = 10, .max_bytes = 3 * 1000 * 1000};
  const auto gif = makeGif({.video = video}, out, limits, {});
  ASSERT_TRUE(gif.has_value()) << gif.error().message();
  EXPECT_LE(gif->bytes, limits.max_bytes);
  EXPECT_EQ(static_cast<std::int64_t>(platform::statPath(out)->size), gif->bytes);
  EXPECT_EQ(testing::probeEntry(out, "codec_name"), "gif");
  EXPECT_EQ(testing::probeEntry(out, "width"), std::to_string(gif->width));

  // One byte less than it took: made again, smaller.
  const auto smaller = makeGif({.video = video}, out, {gif->width, gif->fps, gif->bytes - 1}, {});
  ASSERT_TRUE(smaller.has_value()) << smaller.error().message();
  EXPECT_LT(smaller->bytes, gif->bytes);
  EXPECT_TRUE(smaller->fps < gif->fps || smaller->width < gif->width);

  // A size no GIF of it reaches: an error, and nothing left behind.
  const auto none = makeGif({.video = video}, out, {.width = 320, .fps = 2, .max_bytes = 1000}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(platform::statPath(out).has_value());
}

}  // namespace
}  // namespace tapeloom::copies
