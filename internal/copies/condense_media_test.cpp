// The condensed copy made by the real FFmpeg from a video with a long still.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/copies/condense.h"
#include "internal/copies/gif.h"
#include "internal/platform/fs.h"
#include "internal/verify/verify.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

// A line at 1 s, a still screen for 20 s, another line at 21 s, 24 s in all.
TEST(CondenseMedia, CutsTheLongStillAndKeepsBothLines) {
  testing::TempDir dir;
  const std::string video = dir / "still run.mp4";
  ASSERT_TRUE(testing::makeMedia(
      {"-f", "lavfi", "-i",
       "color=black:size=640x360:rate=10:duration=24,"
       "drawtext=text='first line here':fontcolor=white:fontsize=32:x=20:y=40:enable='gte(t,1)',"
       "drawtext=text='second line "
       "there':fontcolor=white:fontsize=32:x=20:y=120:enable='gte(t,21)'",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const std::string condensed = dir / "still run-condensed.mp4";
  const auto c = condense(
      video, condensed, 24000, 2000,
      {{0, 1000, "Prompt: go"}, {1000, 21000, "Bash: wait"}, {21000, 24000, "Bash: more"}}, {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const auto probe = verify::probeVideo(condensed);
  ASSERT_TRUE(probe.has_value());
  EXPECT_LE(probe->duration_s, 24 - 15) << "at least 15 s shorter";
  EXPECT_NEAR(probe->duration_s * 1000, static_cast<double>(c->duration_ms), 200);
  ASSERT_EQ(c->chapters.size(), 3u);
  EXPECT_EQ(c->chapters[2].start_ms, 3000) << "the second line comes 2 s after the first";

  // Both lines on the copy's last frame, and the first one before the cut.
  const auto read = [&](double at) {
    const std::string png = dir / ("at" + std::to_string(static_cast<int>(at * 10)) + ".png");
    if (!testing::makeMedia({"-ss", std::to_string(at), "-i", condensed, "-frames:v", "1", png})) {
      return std::string();
    }
    return platform::runCollect({.program = testing::realTool("tesseract"), .args = {png, "-"}})
        .value_or("");
  };
  const std::string before = read(2.5), last = read(probe->duration_s - 0.2);
  EXPECT_NE(before.find("first line"), std::string::npos) << before;
  EXPECT_EQ(before.find("second"), std::string::npos) << before;
  EXPECT_NE(last.find("first line"), std::string::npos) << last;
  EXPECT_NE(last.find("second line"), std::string::npos) << last;

  // The chapters went into the copy at their new places.
  auto listed =
      platform::runCollect({.program = testing::realTool("ffprobe"),
                            .args = {"-v", "error", "-show_chapters", "-of", "json", condensed}});
  const auto doc = nlohmann::json::parse(listed.value_or("{}"), nullptr, false);
  ASSERT_EQ(doc["chapters"].size(), 3u) << listed.value_or("");
  EXPECT_EQ(doc["chapters"][2]["start_time"], "3.000000");

  // A GIF of the condensed copy's frames, taken through its cuts, is as long as the copy.
  const auto made = makeGif({.video = video, .condensed = c->cuts}, dir / "still run.gif",
                            {.width = 320, .fps = 5}, {});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(testing::probeEntry(dir / "still run.gif", "codec_name,width"), "gif\n320");
  const auto gif = verify::probeVideo(dir / "still run.gif");
  ASSERT_TRUE(gif.has_value());
  EXPECT_NEAR(gif->duration_s, probe->duration_s, 0.5);
}

}  // namespace
}  // namespace tapeloom::copies
