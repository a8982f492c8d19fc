#include "internal/copies/social.h"

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/platform/text.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

// The picture fills the frame's width (or height) and the two bands of
// background make up the rest, each on even numbers; a crop is cut at the
// video's edge, and one too small to show is the whole screen.
TEST(ShortsFilter, FitsThePictureAndFillsTheRest) {
  struct Case {
    std::int64_t w, h;
    std::optional<Rect> crop;
    bool console;
    std::string picture, stack;
  };
  const Case cases[] = {
      {1920, 1080, std::nullopt, false, "[b]scale=1080:608[fg]",
       "[s1]crop=1080:656:0:0[p1];[s2]crop=1080:656:0:1264[p2];"},
      {1920, 1080, Rect{100, 50, 800, 600}, false, "[b]crop=800:600:100:50,scale=1080:810[fg]",
       "[s1]crop=1080:554:0:0[p1];[s2]crop=1080:556:0:1364[p2];"},
      // Taller than the frame: bands beside it.
      {1920, 1080, Rect{0, 0, 400, 1080}, true, "[b]crop=400:1080:0:0,scale=712:1920[fg]",
       "[s1]crop=184:1920:0:0[p1];[s2]crop=184:1920:896:0[p2];"},
      // Past the right and bottom edges, from an odd corner.
      {1280, 720, Rect{1001, 601, 640, 360}, true, "[b]crop=280:120:1000:600,scale=1080:462[fg]",
       "[s1]crop=1080:728:0:0[p1];[s2]crop=1080:730:0:1190[p2];"},
      {1920, 1080, Rect{10, 10, 0, 600}, false, "[b]scale=1080:608[fg]", "vstack=3"},
      {1920, 1080, Rect{1910, 10, 800, 600}, false, "[b]scale=1080:608[fg]", "vstack=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    const std::string f = shortsFilter(c.w, c.h, c.crop, c.console);
    EXPECT_NE(f.find(c.picture), std::string::npos) << f;
    EXPECT_NE(f.find(c.stack), std::string::npos) << f;
    EXPECT_TRUE(f.ends_with("stack=3,setsar=1[out]")) << f;
    EXPECT_EQ(f.find("eq=brightness") != std::string::npos, c.console) << f;
  }
  // The frame's own shape needs no background.
  EXPECT_EQ(shortsFilter(1080, 1920, std::nullopt, false), "scale=1080:1920,setsar=1[out]");
  EXPECT_EQ(shortsFilter(1920, 1080, Rect{0, 0, 540, 960}, true),
            "crop=540:960:0:0,scale=1080:1920,setsar=1[out]");
}

TEST(ReframeForSocial, RejectsUnknownFormatsWithoutTouchingFiles) {
  for (const std::string format : {"Shorts", "reels", "say \"hi\"\n"}) {
    const auto r = reframeForSocial("x.mp4", "x-social.mp4", format, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "unknown social format " + text::quote(format) + " \u2014 supported: shorts");
  }
  EXPECT_EQ(text::quote("say \"hi\"\n"), R"("say \"hi\"\n")");
}

TEST(ReframeShorts, RunsFFmpegAndRemovesAPartialFileOnFailure) {
  testing::TempDir dir;
  auto path = testing::standinPath();
  testing::ScopedEnv log("STANDIN_LOG", dir / "log.txt");
  const std::string video = dir / "demo.mp4";
  const std::string social = dir / "demo-social.mp4";
  ASSERT_TRUE(platform::writeFile(social, "an old copy").has_value());

  const auto ok = reframeForSocial(video, social, "shorts", Rect{1, 2, 30, 40});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(testing::readText(social), "stand-in video") << "the old copy is overwritten";
  EXPECT_EQ(testing::readText(dir / "log.txt"),
            "ffprobe " + video + "\n--\n-y\n-xerror\n-i\n" + video + "\n-filter_complex\n" +
                shortsFilter(1920, 1080, Rect{1, 2, 30, 40}, false) +
                "\n-map\n[out]\n-c:v\nlibx264\n-crf\n18\n-preset\nveryfast\n-r\n30\n-an\n-"
                "movflags\n+faststart\n" +
                social + "\n--\nffprobe " + social + "\n--\n")
      << "the copy is probed once written";

  testing::ScopedEnv status("STANDIN_EXIT", "1");
  const auto failed = reframeForSocial(video, social, "shorts", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "shorts reframe: exit status 1");
  EXPECT_FALSE(platform::statPath(social).has_value());
}

}  // namespace
}  // namespace tapeloom::copies
