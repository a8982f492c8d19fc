#include "internal/copies/follow.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tapeloom::copies {
namespace {

// A screen drawn in characters, '#' for ink; each character a pixel wide and
// a line `line_h` rows of pixels high, the first `ink_h` of them inked.
using Screen = std::vector<std::string>;

Inked inkedOf(const std::vector<Screen>& screens, int line_h = 2, int ink_h = 2) {
  Inked s;
  s.w = 64;
  s.h = static_cast<int>(screens.front().size()) * line_h;
  s.fps = 5;
  for (const Screen& screen : screens) {
    std::string grey(static_cast<std::size_t>(s.w) * s.h, '\x10');
    for (std::size_t line = 0; line < screen.size(); ++line) {
      for (std::size_t x = 0; x < screen[line].size(); ++x) {
        if (screen[line][x] != '#') continue;
        for (int y = 0; y < ink_h; ++y) grey[(line * line_h + y) * s.w + x] = '\xe0';
      }
    }
    s.pictures.push_back(inkOf(grey, s.w, s.h, commonGrey(grey)));
  }
  return s;
}

// `count` copies of a screen.
std::vector<Screen> hold(const Screen& s, int count) {
  return std::vector<Screen>(static_cast<std::size_t>(count), s);
}

std::vector<Screen> operator+(std::vector<Screen> a, const std::vector<Screen>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kBox = std::string(60, '#');

// New content is where something changed and then stayed still for the
// settle time (8 pictures at 5 a second), or until the end after a still
// place; animation, lines that only moved and content that went away are not.
TEST(FindFocus, FindsNewContentAndNotAnimation) {
  const Screen start = {"## ####", "", "", "", "", ""};
  std::vector<Screen> spinner;
  for (int i = 0; i < 20; ++i)
    spinner.push_back({"## ####", "", "", i % 2 ? "#  ###" : " # ###", "", ""});
  std::vector<Screen> typed;
  for (int i = 1; i <= 12; ++i)
    typed.push_back({"## ####", "", "", kBox, "# " + std::string(i, '#'), kBox});
  std::vector<Screen> blink;
  for (int i = 0; i < 20; ++i)
    blink.push_back({"## ####", "", "", "", i / 2 % 2 ? "# #" : "#  ", ""});
  const struct {
    const char* name;
    std::vector<Screen> screens;
    std::vector<Focus> want;
  } cases[] = {
      {"nothing changing", hold(start, 20), {}},
      {"a line written",
       hold(start, 3) + hold({"## ####", "", "### ## #####", "", "", ""}, 12),
       {{3, {0, 4, 16, 2}}}},
      {"a wide line",
       hold(start, 3) + hold({"## ####", "", "", std::string(50, '#'), "", ""}, 12),
       {{3, {0, 6, 56, 2}}}},
      // The video ends before the last line could settle: it counts, as the
      // place was still before it.
      {"a line written just before the end",
       hold(start, 10) + hold({"## ####", "", "### ## #####", "", "", ""}, 3),
       {{10, {0, 4, 16, 2}}}},
      {"a spinner only", spinner, {}},
      {"a blinking cursor", blink, {}},
      // The typed line settles block by block, the boxes around it once.
      {"the input box typed into",
       hold(start, 2) + typed + hold(typed.back(), 10),
       {{2, {0, 6, 64, 6}}, {7, {0, 8, 8, 2}}, {13, {8, 8, 8, 2}}}},
      // A line above the box pushes it down: only the line is new.
      {"a line pushing the box down",
       hold({"## ####", kBox, "#", kBox, "", ""}, 3) +
           hold({"## ####", "### ###", kBox, "#", kBox, ""}, 12),
       {{3, {0, 2, 8, 2}}}},
      {"content that went away", hold({"## ####", "", "###", "", "", ""}, 3) + hold(start, 12), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Focus> got = findFocus(inkedOf(c.screens));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].picture, c.want[i].picture) << i;
      const Rect &g = got[i].area, &w = c.want[i].area;
      EXPECT_EQ(std::tie(g.x, g.y, g.w, g.h), std::tie(w.x, w.y, w.w, w.h))
          << i << ": " << g.x << "," << g.y << " " << g.w << "x" << g.h;
    }
  }
}

// The pitch of rows of text, with blank lines and rules between paragraphs,
// and where the text starts.
TEST(RowPitch, MeasuresTheRowsAndTheTextsLeftEdge) {
  const Inked s = inkedOf(
      {{"", "   ## ##", "", "   ####", "   ##", "   ###", "", "   #####", "", "", "   ##"}}, 10, 7);
  EXPECT_NEAR(rowPitch(s), 10.0, 0.01);
  EXPECT_EQ(textLeft(s), 3);
  EXPECT_EQ(rowPitch(inkedOf({{"", "", ""}})), 0);
}

const Shown kShown{.w = 1080, .h = 920, .capital = 21, .console_w = 1920, .console_h = 1080};

double capitalIn(const Crop& c) {
  return kShown.capital * kShown.w / c.w;
}

// The crop keeps the text's left edge in view, shows narrow content at the
// largest size and widens for wide content as far as it needs: no word is cut.
TEST(CropFor, KeepsTheLeftEdgeAndWidensForWideContent) {
  const struct {
    const char* name;
    Rect area;
    double capital_from, capital_to;
  } cases[] = {
      {"a short line", {40, 500, 300, 37}, kMaxCapital, kMaxCapital},
      {"a line a little wider", {40, 500, 700, 37}, 28, kMaxCapital - 0.5},
      {"a line across the console", {40, 500, 1800, 37}, 11, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Crop crop = cropFor(c.area, 40, kShown);
    EXPECT_GE(capitalIn(crop), c.capital_from - 1e-6);
    EXPECT_LE(capitalIn(crop), c.capital_to + 1e-6);
    EXPECT_LE(crop.x, 40);
    EXPECT_GE(crop.x, 20);
    const double h = crop.w * kShown.h / kShown.w;
    EXPECT_LE(crop.y, c.area.y);
    EXPECT_GE(crop.y + h, c.area.y + c.area.h);
    EXPECT_GE(crop.x + crop.w, c.area.x + c.area.w) << "the words are not cut";
  }
  // Content at the bottom: the crop stops at the console's edge.
  const Crop low = cropFor({40, 1040, 300, 37}, 40, kShown);
  EXPECT_NEAR(low.y + low.w * kShown.h / kShown.w, 1080, 1e-6);
}

// The largest move of any edge of the crop between two frames, in the copy's
// pixels.
double largestStep(const Path& p, std::int64_t frames) {
  double most = 0;
  for (std::int64_t n = 1; n < frames; ++n) {
    const Crop a = cropAt(p, n - 1), b = cropAt(p, n);
    const double scale = kShown.w / std::min(a.w, b.w), ha = a.w * kShown.h / kShown.w,
                 hb = b.w * kShown.h / kShown.w;
    most =
        std::max({most, std::abs(a.x - b.x) * scale, std::abs(a.y - b.y) * scale,
                  std::abs(a.x + a.w - b.x - b.w) * scale, std::abs(a.y + ha - b.y - hb) * scale});
  }
  return most;
}

// The crop pans to content out of view, eased and within a step a frame; it
// stays still while the content is in view and while nothing changes, and
// widens for a wide line.
TEST(CropPath, EasedBoundedStillBetweenChangesAndWidening) {
  const std::vector<Focus> focus = {
      {5, {40, 100, 300, 37}},    // 1 s: near the top
      {10, {40, 140, 200, 37}},   // 2 s: in view already
      {50, {40, 1000, 300, 37}},  // 10 s: the bottom
      {80, {40, 900, 1500, 37}},  // 16 s: a wide line
  };
  const Path p = cropPath(focus, 5, 30, 40, kShown);
  ASSERT_EQ(p.pans.size(), 2u) << "no move for content already in view";
  EXPECT_LE(largestStep(p, 30 * 20), kMaxStep + 1e-6);
  // Still from the start to the first pan, and between the pans.
  for (std::int64_t n = 1; n < p.pans[0].from; ++n) {
    EXPECT_EQ(cropAt(p, n).y, cropAt(p, 0).y) << n;
  }
  for (std::int64_t n = p.pans[0].to; n < p.pans[1].from; ++n) {
    EXPECT_DOUBLE_EQ(cropAt(p, n).y, cropAt(p, p.pans[0].to).y) << n;
  }
  // Arrived as the bottom's content appears, 10 s in.
  EXPECT_LE(p.pans[0].to, 300);
  const Crop last = cropAt(p, 30 * 20);
  EXPECT_GE(last.x + last.w, 40 + 1500) << "widened for the wide line";
  EXPECT_GT(capitalIn(cropAt(p, 0)), capitalIn(last) + 4);
}

// What starts in the crop's margin left of the text is in view, and so is a
// change of a character (the cursor come to the next line): neither moves the
// view. Narrow content after a wide line zooms in to it.
TEST(CropPath, HoldsForTheMarginAndTheCursorAndZoomsInToNarrowContent) {
  const std::vector<Focus> wide_then_margin = {
      {5, {40, 100, 1500, 37}},   // a wide line
      {20, {20, 140, 1400, 37}},  // another, from the margin
      {30, {20, 180, 20, 37}},    // the cursor at the start of the next
  };
  const Path held = cropPath(wide_then_margin, 5, 30, 40, kShown);
  EXPECT_TRUE(held.pans.empty());
  EXPECT_GE(held.first.x + held.first.w, 40 + 1500);

  const std::vector<Focus> wide_then_narrow = {
      {5, {40, 100, 1500, 37}},  // a wide line
      {20, {40, 140, 200, 37}},  // a short one below it, in view
  };
  const Path zoomed = cropPath(wide_then_narrow, 5, 30, 40, kShown);
  ASSERT_EQ(zoomed.pans.size(), 1u);
  EXPECT_NEAR(capitalIn(zoomed.pans[0].end), kMaxCapital, 1e-6);
  EXPECT_LE(largestStep(zoomed, 30 * 6), kMaxStep + 1e-6);
}

}  // namespace
}  // namespace tapeloom::copies
