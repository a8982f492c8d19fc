#include "internal/copies/condense.h"

#include <gtest/gtest.h>

namespace tapeloom::copies {
namespace {

TEST(Condense, StillsFromFreezedetectsLog) {
  const std::string log =
      "frame=    1 fps=0.0 q=-0.0 size=N/A time=00:00:00.10 bitrate=N/A speed=10.2x\n"
      "[freezedetect @ 0x55fa14c0f740] lavfi.freezedetect.freeze_start: 1\n"
      "[freezedetect @ 0x55fa14c0f740] lavfi.freezedetect.freeze_duration: 20\n"
      "[freezedetect @ 0x55fa14c0f740] lavfi.freezedetect.freeze_end: 21.5\r\n"
      "[freezedetect @ 0x55fa14c0f740] lavfi.freezedetect.freeze_end: 99\n"  // none open
      "[freezedetect @ 0x55fa14c0f740] lavfi.freezedetect.freeze_start: x\n"
      "[freezedetect @ 0x55fa14c0f740] lavfi.freezedetect.freeze_start: 30.25\n";
  const auto stills = stillsFromLog(log, 40);
  ASSERT_EQ(stills.size(), 2u);
  EXPECT_DOUBLE_EQ(stills[0].start_s, 1);
  EXPECT_DOUBLE_EQ(stills[0].end_s, 21.5);
  EXPECT_DOUBLE_EQ(stills[1].start_s, 30.25);
  EXPECT_DOUBLE_EQ(stills[1].end_s, 40) << "the video ends in it";
}

TEST(Condense, CutsKeepTheFirstMomentsOfEachStill) {
  const auto cuts = cutsFor({{1, 21}, {22, 23}, {30, 40}}, 2);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_DOUBLE_EQ(cuts[0].from_s, 3);
  EXPECT_DOUBLE_EQ(cuts[0].to_s, 21);
  EXPECT_DOUBLE_EQ(cuts[1].from_s, 32);
  EXPECT_EQ(keepExpression(cuts), "not(between(t,3.000,21.000)+between(t,32.000,40.000))");
  EXPECT_EQ(keepExpression({}), "1");

  // Times move by what was cut before them; a time inside a cut lands on it.
  const std::pair<std::int64_t, std::int64_t> moved[] = {
      {0, 0}, {3000, 3000}, {10000, 3000}, {21000, 3000}, {25000, 7000}, {40000, 14000}};
  for (const auto& [from, to] : moved) EXPECT_EQ(condensedMs(cuts, from), to) << from;
  const auto chapters = condensedChapters(
      cuts, {{0, 1000, "Prompt: go"}, {1000, 25000, "Bash: a"}, {25000, 40000, "Bash: b"}});
  ASSERT_EQ(chapters.size(), 3u);
  EXPECT_EQ(chapters[1].start_ms, 1000);
  EXPECT_EQ(chapters[1].end_ms, 7000);
  EXPECT_EQ(chapters[2].end_ms, 14000);
  // A chapter wholly inside a cut has nothing left to show.
  EXPECT_TRUE(condensedChapters(cuts, {{5000, 20000, "Bash: lost"}}).empty());
}

}  // namespace
}  // namespace tapeloom::copies
