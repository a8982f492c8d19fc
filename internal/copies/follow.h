#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/copies/orders.h"

// Where the work happens on a recorded console, and the path a crop takes to
// follow it: pure functions of pictures of the console, for the social copy.
namespace tapeloom::copies {

// Pictures of the console taken at a steady rate, reduced to ink: for each
// picture and row of pixels, one bit a pixel, set where the pixel stands out
// from the terminal's background (words of 64 pixels, the lowest bit first).
struct Inked {
  int w = 0, h = 0;
  double fps = 0;
  std::vector<std::vector<std::uint64_t>> pictures;  // h * words() each

  int words() const { return (w + 63) / 64; }
  bool at(std::size_t picture, int x, int y) const {
    return (pictures[picture][static_cast<std::size_t>(y * words() + x / 64)] >> (x % 64)) & 1;
  }
};

// A grey picture (one byte a pixel, w * h) as ink against the background grey.
std::vector<std::uint64_t> inkOf(std::string_view grey, int w, int h, int background);

// The most common byte of a picture: a terminal's background fills most of it.
int commonGrey(std::string_view grey);

// New content on the screen from a picture on: what changed there and then
// stayed as it was, in the pictures' pixels.
struct Focus {
  std::int64_t picture = 0;
  Rect area;
};

// Where new content appears, in order of time. A place that keeps changing
// (a spinner, a counter of seconds, a blinking cursor) is animation, not
// work: a change counts once that place then stays still for settle_s, or
// stays until the end after being still for as long before it. Rows
// that reappear elsewhere unchanged (lines pushed down or scrolled, the input
// box moved below new output) are not new either.
std::vector<Focus> findFocus(const Inked& s, double settle_s = 1.5);

// The distance between rows of text in the pictures, measured from where runs
// of inked rows start; 0 when the pictures show too little text to tell.
double rowPitch(const Inked& s);

// The leftmost inked column of any picture; 0 for pictures without ink.
int textLeft(const Inked& s);

// One crop of the console: its top left corner and its width; its height is
// the band's shape at that width.
struct Crop {
  double x = 0, y = 0, w = 0;
};

// How the crop is shown: the band of the copy it fills, and the capital
// height of the terminal's text in console pixels.
struct Shown {
  int w = 1080, h = 940;
  double capital = 20;
  // The console's size, in console pixels.
  double console_w = 0, console_h = 0;
};

// Capitals in the copy: kMaxCapital where the new content is narrow enough,
// smaller where it is wider: a line is shown whole, never cut at the edge.
inline constexpr double kMaxCapital = 38;
// New content narrower than this many capital heights is not followed.
inline constexpr double kLeastContent = 3.5;
// The most any edge of the crop moves between two frames of the copy, in
// the copy's pixels.
inline constexpr double kMaxStep = 12;

// A move of the crop over frames [from, to) of the copy, eased in and out.
struct Pan {
  std::int64_t from = 0, to = 0;
  Crop start, end;
};

// The crop for new content in `area` (console pixels) with the text's left
// edge at `left`: the left edge kept in view, the crop as narrow as the
// capitals allow and widened for wider content as far as it needs, the
// content a little below the middle, inside the console where it can be.
Crop cropFor(const Rect& area, double left, const Shown& band);

// The path of the crop over a copy of `frames` frames at `fps`: it holds while
// new content is already in view at nearly its size, and otherwise pans
// (zooming in to narrower content, out to wider) to the content's crop so
// as to arrive as it appears, no edge moving more than kMaxStep a frame.
// focus is in console pixels here, its picture index in the samples' rate.
struct Path {
  Crop first;
  std::vector<Pan> pans;
};
Path cropPath(const std::vector<Focus>& focus, double samples_fps, double fps, double left,
              const Shown& band);

// The crop at frame n of the path.
Crop cropAt(const Path& path, std::int64_t n);

}  // namespace tapeloom::copies
