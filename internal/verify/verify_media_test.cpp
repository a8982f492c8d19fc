// verify against the real FFmpeg and ffprobe, on videos made for the test.
#include <gtest/gtest.h>

#include "internal/ffmpeg/ffmpeg.h"
#include "internal/verify/verify.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::verify {
namespace {

class VerifyMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ASSERT_TRUE(testing::makeMedia(
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", *dir_ / "hd.mp4"}));
    ASSERT_TRUE(
        testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v",
                            "libx264", "-preset", "ultrafast", *dir_ / "small.mkv"}));
    ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "testsrc=size=321x241:rate=10:duration=2",
                                    "-c:v", "ffv1", *dir_ / "odd.mkv"}));
    ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "sine=duration=1", *dir_ / "audio.m4a"}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static testing::TempDir* dir_;
};
testing::TempDir* VerifyMedia::dir_ = nullptr;

TEST_F(VerifyMedia, ProbesAndSamplesARealRecording) {
  const std::string video = *dir_ / "hd.mp4";
  const auto r = verify::Run(video, 0, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->probe.width, 1920);
  EXPECT_EQ(r->probe.height, 1080);
  EXPECT_DOUBLE_EQ(r->probe.fps, 30);
  EXPECT_DOUBLE_EQ(r->probe.duration_s, 10);
  EXPECT_EQ(r->probe.frame_count, 300);
  EXPECT_EQ(r->probe.codec, "h264");
  EXPECT_EQ(r->out_dir, *dir_ / "hd-verify");
  ASSERT_EQ(r->frames.size(), 6u);
  for (const std::string& f : r->frames) EXPECT_EQ(testing::probeEntry(f, "width"), "1920") << f;

  const auto again = verify::Run(video, 3, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->frames.size(), 3u) << "the earlier frames are gone";
}

TEST_F(VerifyMedia, MkvWithoutStreamDurationUsesTheFormatsAndOddSizesPass) {
  const auto mkv = verify::Run(*dir_ / "small.mkv", 2, *dir_ / "mkv-frames");
  ASSERT_TRUE(mkv.has_value()) << mkv.error().message();
  EXPECT_NEAR(mkv->probe.duration_s, 4, 0.1);
  EXPECT_EQ(mkv->probe.frame_count, static_cast<std::int64_t>(25 * mkv->probe.duration_s));
  EXPECT_EQ(mkv->frames.size(), 2u);

  const auto odd = verify::Run(*dir_ / "odd.mkv", 1, *dir_ / "odd-frames");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_EQ(odd->probe.width, 321);
  EXPECT_EQ(odd->probe.height, 241);
  EXPECT_EQ(odd->probe.codec, "ffv1");
  EXPECT_EQ(odd->frames.size(), 1u);
}

// Names users really give: FFmpeg must take each as the file it names, and
// the frame folder is created as the path says.
TEST_F(VerifyMedia, AwkwardNamesReachFfmpegAsFiles) {
  testing::TempDir work;
  const testing::ScopedCwd cwd(work.path());
  struct Case {
    std::string video, out_dir, want_dir;
  };
  const Case cases[] = {
      {"demo 100%.mkv", "", "demo 100%-verify"},
      {".mp4", "", "-verify"},
      {"-clip.mkv", "", "-clip-verify"},
      {"10:30.mkv", "", "10:30-verify"},
      {"[x];a.mkv", "50%off", "50%off"},
      {"v.mkv", "-n", "-n"},
      {"w.mkv", "newdir/../frames", "newdir/../frames"},
  };
  const std::string source = testing::readText(*dir_ / "small.mkv");
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::writeFile(c.video, source).has_value()) << c.video;
    const auto r = verify::Run(c.video, 2, c.out_dir);
    ASSERT_TRUE(r.has_value()) << c.video << ": " << r.error().message();
    EXPECT_EQ(r->out_dir, c.want_dir) << c.video;
    ASSERT_EQ(r->frames.size(), 2u) << c.video;
    for (const std::string& f : r->frames) {
      EXPECT_TRUE(f.starts_with(platform::pathJoin({c.want_dir, "frame_"}))) << f;
      EXPECT_EQ(testing::probeEntry(ffmpeg::fileArg(f), "width"), "320") << f;
    }
  }
}

// Past 99 the pattern widens (frame_100.png): the list stays in frame order.
TEST_F(VerifyMedia, ListsManyFramesInFrameOrder) {
  const auto r = verify::Run(*dir_ / "small.mkv", 101, *dir_ / "many");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->frames.size(), 101u);
  for (std::size_t i = 0; i < r->frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%02zu.png", i + 1);
    EXPECT_EQ(platform::baseName(r->frames[i]), name);
  }
}

TEST_F(VerifyMedia, BadInputFailsWithoutLeavingAFolder) {
  const std::string hd = testing::readText(*dir_ / "hd.mp4");
  ASSERT_TRUE(
      platform::writeFile(*dir_ / "truncated.mp4", hd.substr(0, hd.size() / 3)).has_value());
  ASSERT_TRUE(platform::writeFile(*dir_ / "text.mp4", "hello, I am not a video\n").has_value());
  ASSERT_TRUE(platform::writeFile(*dir_ / "empty.mp4", "").has_value());
  ASSERT_TRUE(platform::makeDirs(*dir_ / "folder.mp4").has_value());
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"missing.mp4", "video not found: " + (*dir_ / "missing.mp4")},
      {"folder.mp4", "ffprobe: exit status 1"},
      {"text.mp4", "ffprobe: exit status 1"},
      {"empty.mp4", "ffprobe: exit status 1"},
      {"truncated.mp4", "ffprobe: exit status 1"},
      {"audio.m4a", "no video stream found in " + (*dir_ / "audio.m4a")},
  };
  for (const Case& c : cases) {
    const auto r = verify::Run(*dir_ / c.name, 6, "");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    const std::string stem = c.name.substr(0, c.name.find('.'));
    EXPECT_FALSE(platform::statPath(*dir_ / (stem + "-verify")).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tapeloom::verify
