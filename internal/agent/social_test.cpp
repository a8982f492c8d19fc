#include "internal/agent/social.h"

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/platform/text.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

// The tables are written with '/'; both input and expected path pass through here, so the cases
// also hold where the separator differs.
std::string native(std::string s) {
  for (char& c : s) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return s;
}

// Only a dot in the last path component starts an extension: "rec.old/demo" gets its suffix at the
// end, while ".mp4" counts as all extension.
TEST(SocialPath, PutsSocialBeforeTheLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"rec/demo.mp4", "rec/demo-social.mp4"},
      {"out/clip.mkv", "out/clip-social.mkv"},
      {"demo.final.mp4", "demo.final-social.mp4"},
      {"rec.old/demo", "rec.old/demo-social"},
      {"demo.", "demo-social."},
      {".mp4", "-social.mp4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(socialPath(native(in)), native(want)) << in;
}

TEST(BuildShortsFilter, AddsTheCropOnlyWhenItCounts) {
  const std::string plain =
      "split[a][b];[a]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,gblur="
      "sigma=40[bg];"
      "[b]scale=w=1080:h=1920:force_original_aspect_ratio=decrease[fg];"
      "[bg][fg]overlay=x=(W-w)/2:y=(H-h)/2,setsar=1[out]";
  EXPECT_EQ(buildShortsFilter(std::nullopt), plain);
  // A width or height of zero or less means no crop at all, the same as nullopt.
  EXPECT_EQ(buildShortsFilter(Rect{10, 10, 0, 600}), plain);
  EXPECT_EQ(buildShortsFilter(Rect{10, 10, 800, -1}), plain);

  std::string cropped = plain;
  // Searching for "[b]scale" skips the "[b]" of the split, so the crop lands in the foreground
  // branch alone and the blurred background keeps the whole frame.
  cropped.replace(cropped.find("[b]scale") + 3, 0, "crop=800:600:100:50,");
  EXPECT_EQ(buildShortsFilter(Rect{100, 50, 800, 600}), cropped);
  // A negative offset is passed on as it is, not clamped to 0.
  EXPECT_NE(buildShortsFilter(Rect{-10, 0, 800, 600}).find("[b]crop=800:600:-10:0,scale="),
            std::string::npos);
}

TEST(ReframeForSocial, RejectsUnknownFormatsWithoutTouchingFiles) {
  for (const std::string format : {"Shorts", "reels", "say \"hi\"\n"}) {
    const auto r = reframeForSocial("x.mp4", format, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "unknown social format " + text::quote(format) + " \u2014 supported: shorts");
  }
  // Pins the escaping itself, since the loop above builds its expected text with the same
  // function.
  EXPECT_EQ(text::quote("say \"hi\"\n"), R"("say \"hi\"\n")");
}

TEST(ReframeShorts, RunsFFmpegAndRemovesAPartialFileOnFailure) {
  testing::TempDir dir;
  auto path = testing::standinPath();
  testing::ScopedEnv log("STANDIN_LOG", dir / "log.txt");
  const std::string video = dir / "demo.mp4";
  const std::string social = dir / "demo-social.mp4";
  ASSERT_TRUE(platform::writeFile(social, "an old copy").has_value());

  const auto ok = reframeForSocial(video, "shorts", Rect{1, 2, 30, 40});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, social);
  EXPECT_EQ(testing::readText(social), "stand-in video") << "the old copy is overwritten";
  EXPECT_EQ(testing::readText(dir / "log.txt"),
            "-y\n-i\n" + video + "\n-filter_complex\n" + buildShortsFilter(Rect{1, 2, 30, 40}) +
                "\n-map\n[out]\n-c:v\nlibx264\n-crf\n18\n-preset\nslow\n-r\n30\n-an\n-movflags\n+"
                "faststart\n" +
                social + "\n--\n");

  // The copy made by the first run still exists here, so the last check passes only if the failed
  // run removes it.
  testing::ScopedEnv status("STANDIN_EXIT", "1");
  const auto failed = reframeShorts(video, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "shorts reframe: exit status 1");
  EXPECT_FALSE(platform::statPath(social).has_value());
}

}  // namespace
}  // namespace tapeloom::agent
