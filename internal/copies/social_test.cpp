#include "internal/copies/social.h"

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/platform/text.h"
#include "tests/support/testing.h"

namespace tapeloom::copies {
namespace {

// A path reaches the subtitles filter as the file it names, whatever the
// folder holds: FFmpeg's two levels of escaping undone give it back.
TEST(FilterPath, QuotesAndEscapesForBothLevels) {
  const struct {
    std::string path, arg;
  } cases[] = {
      {"/tmp/tapeloom-shorts-ab/captions.ass", "'/tmp/tapeloom-shorts-ab/captions.ass'"},
      {R"(C:\Users\A B\Temp\c.ass)", R"('C\:\\Users\\A B\\Temp\\c.ass')"},
      {"/tmp/it's [1];x,y.ass", R"('/tmp/it\'\''s [1];x,y.ass')"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterPath(c.path), c.arg) << c.path;
}

// The title lasts the whole copy; each cue moves onto the copy's time line
// (one over before the copy starts is left out) with its lines kept, and
// nothing in a command is taken for ASS's line breaks or overrides.
TEST(ShortsSubtitles, TitleAndCuesOnTheCopysTimeLine) {
  const Look look{.title = "Hello {phone}",
                  .cues = {{0, 900, "Before the copy"},
                           {1669, 3029, "Prompt: make hello.sh"},
                           {3054, 4451, "Bash: printf 'a\\nb' > x"}}};
  const std::string ass = shortsSubtitles(look, 1000);
  EXPECT_NE(ass.find("PlayResX: 1080\nPlayResY: 1920\n"), std::string::npos) << ass;
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,9:59:59.00,Title,,0,0,0,,Hello (phone)\n"),
            std::string::npos)
      << ass;
  EXPECT_EQ(ass.find("Before the copy"), std::string::npos) << ass;
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.66,0:00:02.02,Caption,,0,0,0,,Prompt: make hello.sh\n"),
            std::string::npos)
      << ass;
  EXPECT_NE(ass.find("Bash: printf 'a\\\u2060nb' > x\n"), std::string::npos) << ass;
  // The title under the platforms' top bar, the captions above their bottom one.
  EXPECT_NE(ass.find(",8,60,60," + std::to_string(kTitleTop) + ","), std::string::npos) << ass;
  EXPECT_NE(ass.find(",2,60,60," + std::to_string(kCaptionsBottom) + ","), std::string::npos)
      << ass;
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

TEST(ReframeShorts, RemovesAnEarlierFileOnFailure) {
  testing::TempDir dir;
  auto path = testing::standinPath();
  const std::string video = dir / "demo.mp4";
  const std::string social = dir / "demo-social.mp4";
  ASSERT_TRUE(platform::writeFile(social, "an old copy").has_value());
  testing::ScopedEnv status("STANDIN_EXIT", "1");
  const auto failed = reframeForSocial(video, social, "shorts", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "shorts reframe: look at the console: exit status 1");
  EXPECT_FALSE(platform::statPath(social).has_value());
}

}  // namespace
}  // namespace tapeloom::copies
