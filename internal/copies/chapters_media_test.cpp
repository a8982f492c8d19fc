// Chapters written into real videos by the real FFmpeg, read back by ffprobe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/copies/chapters.h"
#include "internal/platform/fs.h"
#include "internal/verify/verify.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

nlohmann::json probeChapters(const std::string& video) {
  auto out =
      platform::runCollect({.program = testing::realTool("ffprobe"),
                            .args = {"-v", "error", "-show_chapters", "-of", "json", video}});
  return nlohmann::json::parse(out.value_or("{}"), nullptr, false);
}

TEST(ChaptersMedia, AStreamCopyAddsThemAndKeepsThePicture) {
  testing::TempDir dir;
  const std::string folder = dir / "we[1];x 'q' %P% \u00e9";
  ASSERT_TRUE(platform::makeDirs(folder));
  const std::string video = platform::pathJoin({folder, "demo.mp4"});
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=3", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const auto before = verify::probeVideo(video);
  ASSERT_TRUE(before.has_value());

  const std::vector<Chapter> chapters = {{0, 1000, "Prompt: make \u00fc=1; #2 \\ done"},
                                         {1000, 2200, "Bash: npm test"},
                                         {2200, 3000, "Write: src/app.ts"}};
  const auto st = addChapters(video, chapters);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const nlohmann::json got = probeChapters(video);
  ASSERT_TRUE(got.contains("chapters")) << got.dump();
  ASSERT_EQ(got["chapters"].size(), chapters.size()) << got.dump();
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const auto& c = got["chapters"][i];
    EXPECT_EQ(c["tags"]["title"], chapters[i].title) << i;
    EXPECT_NEAR(std::stod(c["start_time"].get<std::string>()), chapters[i].start_ms / 1000.0,
                0.002);
    EXPECT_NEAR(std::stod(c["end_time"].get<std::string>()), chapters[i].end_ms / 1000.0, 0.002);
  }
  // Copied, not made again: the same frames, the same length.
  const auto after = verify::probeVideo(video);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->frame_count, before->frame_count);
  EXPECT_NEAR(after->duration_s, before->duration_s, 0.05);
  EXPECT_EQ(after->codec, "h264");
  EXPECT_FALSE(platform::statPath(chaptersPartPath(video)).has_value());
}

// Each title as FFmpeg reads it back: one that ends in a backslash used to
// swallow the line end and the chapter after it.
TEST(ChaptersMedia, EveryTitleComesBackAsWritten) {
  testing::TempDir dir;
  const std::string video = dir / "titles.mp4";
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=8", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
  const std::vector<std::string> titles = {"Bash: echo \\",
                                           "Bash: a=b; c#d",
                                           "Write: one\ntwo",
                                           "Bash: printf 'x\\n'\\",
                                           "line one\nline two\n",
                                           "Bash: \\\\",
                                           "=;#\r\\;",
                                           "Bash: ends \\ in a backslash \\"};
  std::vector<Chapter> chapters;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i) * 1000;
    chapters.push_back({at, at + 1000, titles[i]});
  }
  const auto st = addChapters(video, chapters);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const nlohmann::json got = probeChapters(video);
  ASSERT_TRUE(got.contains("chapters")) << got.dump();
  ASSERT_EQ(got["chapters"].size(), chapters.size()) << got.dump();
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    EXPECT_EQ(got["chapters"][i]["tags"]["title"], chapters[i].title) << i;
  }
}

TEST(ChaptersMedia, AFailedCopyLeavesTheFileAsItWas) {
  testing::TempDir dir;
  const std::string video = dir / "broken.mp4";
  ASSERT_TRUE(platform::writeFile(video, "not a video"));
  const auto st = addChapters(video, {{0, 1000, "Bash: a"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("chapters: ")) << st.error().message();
  EXPECT_EQ(platform::readFile(video).value_or(""), "not a video");
  EXPECT_FALSE(platform::statPath(chaptersPartPath(video)).has_value());

  // Given up when asked to: the video stays untouched too.
  const std::string real = dir / "real.mp4";
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=1", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", real}));
  const std::string bytes = platform::readFile(real).value_or("");
  EXPECT_FALSE(addChapters(real, {{0, 500, "Bash: a"}}, [] { return true; }).has_value());
  EXPECT_EQ(platform::readFile(real).value_or(""), bytes);
  EXPECT_FALSE(platform::statPath(chaptersPartPath(real)).has_value());
}

}  // namespace
}  // namespace tapeloom::copies
