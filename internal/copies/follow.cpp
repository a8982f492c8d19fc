#include "internal/copies/follow.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>

namespace tapeloom::copies {
namespace {

// How far from the background a pixel's grey must be to be ink: text is far
// brighter (or darker) than that, compression's ripples around it are not.
constexpr int kInkLevel = 48;
// Changes are told apart in blocks this many pixels wide: a character or two
// of a reduced console, so that a line typed character by character settles
// block by block while the cursor and a spinner beside it never do.
constexpr int kBlock = 8;

using Row = std::vector<std::uint64_t>;

std::uint64_t rowHash(const std::uint64_t* row, int words) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < words; ++i) h = (h ^ row[i]) * 1099511628211ull;
  return h;
}

bool rowEmpty(const std::uint64_t* row, int words) {
  return std::all_of(row, row + words, [](std::uint64_t v) { return v == 0; });
}

// The bits of one block of a row.
std::uint64_t blockBits(const std::uint64_t* row, int block) {
  const int x = block * kBlock;
  return (row[x / 64] >> (x % 64)) & ((std::uint64_t{1} << kBlock) - 1);
}

double smooth(double u) {
  u = std::clamp(u, 0.0, 1.0);
  return u * u * (3 - 2 * u);
}

double lerp(double a, double b, double u) {
  return a + (b - a) * u;
}

}  // namespace

std::vector<std::uint64_t> inkOf(std::string_view grey, int w, int h, int background) {
  const int words = (w + 63) / 64;
  std::vector<std::uint64_t> out(static_cast<std::size_t>(words) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = static_cast<unsigned char>(grey[static_cast<std::size_t>(y) * w + x]);
      if (std::abs(v - background) > kInkLevel) {
        out[static_cast<std::size_t>(y * words + x / 64)] |= std::uint64_t{1} << (x % 64);
      }
    }
  }
  return out;
}

int commonGrey(std::string_view grey) {
  std::array<std::size_t, 256> count{};
  for (const char c : grey) ++count[static_cast<unsigned char>(c)];
  return static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
}

std::vector<Focus> findFocus(const Inked& s, double settle_s) {
  const int words = s.words();
  const int blocks = (s.w + kBlock - 1) / kBlock;
  const std::size_t n = s.pictures.size();
  const auto settle = static_cast<std::size_t>(std::max(1.0, std::round(settle_s * s.fps)));
  // For each place (row, block), the pictures it changed in, each marked
  // whether the row it belongs to was only moved there.
  struct Change {
    std::size_t picture;
    bool moved;
  };
  std::vector<std::vector<Change>> changes(static_cast<std::size_t>(s.h) * blocks);
  for (std::size_t i = 1; i < n; ++i) {
    const Row& was = s.pictures[i - 1];
    const Row& now = s.pictures[i];
    std::unordered_multimap<std::uint64_t, int> before;
    for (int y = 0; y < s.h; ++y) {
      const std::uint64_t* r = was.data() + static_cast<std::ptrdiff_t>(y) * words;
      if (!rowEmpty(r, words)) before.emplace(rowHash(r, words), y);
    }
    for (int y = 0; y < s.h; ++y) {
      const std::uint64_t* a = was.data() + static_cast<std::ptrdiff_t>(y) * words;
      const std::uint64_t* b = now.data() + static_cast<std::ptrdiff_t>(y) * words;
      if (std::equal(a, a + words, b)) continue;
      bool moved = false;
      if (!rowEmpty(b, words)) {
        const auto [lo, hi] = before.equal_range(rowHash(b, words));
        moved = std::any_of(lo, hi, [&](const auto& kv) {
          const std::uint64_t* o = was.data() + static_cast<std::ptrdiff_t>(kv.second) * words;
          return kv.second != y && std::equal(o, o + words, b);
        });
      }
      for (int k = 0; k < blocks; ++k) {
        if (blockBits(a, k) != blockBits(b, k)) {
          changes[static_cast<std::size_t>(y) * blocks + k].push_back({i, moved});
        }
      }
    }
  }
  // The settled changes, as boxes per picture.
  std::map<std::size_t, Rect> boxes;
  for (int y = 0; y < s.h; ++y) {
    for (int k = 0; k < blocks; ++k) {
      const auto& list = changes[static_cast<std::size_t>(y) * blocks + k];
      for (std::size_t j = 0; j < list.size(); ++j) {
        const std::size_t i = list[j].picture;
        const std::size_t next = j + 1 < list.size() ? list[j + 1].picture : n;
        // Still until the next change for long enough: the last moment of a
        // spinner is not content either. What the video ends on before it
        // could settle counts when the place was still before it: the last
        // line written is the payoff.
        const bool quiet_before = j == 0 || i - list[j - 1].picture >= settle;
        const bool settled = next == n ? next - i >= settle || quiet_before : next - i >= settle;
        if (list[j].moved || !settled) continue;
        const std::uint64_t* row = s.pictures[i].data() + static_cast<std::ptrdiff_t>(y) * words;
        if (blockBits(row, k) == 0) continue;  // content that went away
        const std::int64_t x0 = k * kBlock, x1 = std::min(s.w, (k + 1) * kBlock);
        auto [it, fresh] = boxes.try_emplace(i, Rect{x0, y, x1 - x0, 1});
        if (!fresh) {
          Rect& r = it->second;
          const std::int64_t rx1 = std::max(r.x + r.w, x1),
                             ry1 = std::max<std::int64_t>(r.y + r.h, y + 1);
          r.x = std::min(r.x, x0);
          r.y = std::min<std::int64_t>(r.y, y);
          r.w = rx1 - r.x;
          r.h = ry1 - r.y;
        }
      }
    }
  }
  std::vector<Focus> out;
  for (const auto& [i, r] : boxes) {
    // A pixel or two of a change is the compression's, not a character.
    if (r.h >= 2) out.push_back({static_cast<std::int64_t>(i), r});
  }
  return out;
}

double rowPitch(const Inked& s) {
  const int words = s.words();
  // Distances between the middles of inked runs: a thin rule drawn across the
  // middle of a row is as far from the text around it as one row from another.
  std::map<int, int> gaps;  // distance -> count
  const std::size_t step = std::max<std::size_t>(1, s.pictures.size() / 20);
  for (std::size_t i = 0; i < s.pictures.size(); i += step) {
    int last = -1, start = 0;
    bool inked = false;
    for (int y = 0; y <= s.h; ++y) {
      const bool row =
          y < s.h &&
          !rowEmpty(s.pictures[i].data() + static_cast<std::ptrdiff_t>(y) * words, words);
      if (row && !inked) start = y;
      if (!row && inked) {
        const int middle = start + y;  // twice the middle, in half pixels
        if (last >= 0 && middle - last >= 12) ++gaps[(middle - last) / 2];
        last = middle;
      }
      inked = row;
    }
  }
  if (gaps.empty()) return 0;
  // Blank lines between paragraphs make twice the pitch common too: the
  // pitch is the shortest distance that is common, its neighbours the same
  // distance measured on a reduced picture, where a pitch falls between pixels.
  int most = 0;
  for (const auto& [d, n] : gaps) most = std::max(most, n);
  const auto mode = std::find_if(gaps.begin(), gaps.end(),
                                 [&](const auto& g) { return g.second >= std::max(2, most / 3); });
  double sum = 0, count = 0;
  for (int d = mode->first - 1; d <= mode->first + 1; ++d) {
    if (const auto it = gaps.find(d); it != gaps.end()) {
      sum += static_cast<double>(d) * it->second;
      count += it->second;
    }
  }
  return count >= 2 ? sum / count : 0;
}

int textLeft(const Inked& s) {
  int left = s.w;
  for (std::size_t i = 0; i < s.pictures.size(); ++i) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < left; ++x) {
        if (s.at(i, x, y)) {
          left = x;
          break;
        }
      }
    }
  }
  return left == s.w ? 0 : left;
}

Crop cropFor(const Rect& area, double left, const Shown& band) {
  const double aspect = static_cast<double>(band.h) / band.w;
  const double narrowest = band.w * band.capital / kMaxCapital;
  // A margin of about a character on either side of the text.
  const double margin = band.capital * 0.6;
  const double from = std::max(0.0, left - margin);
  const double need = static_cast<double>(area.x + area.w) + margin - from;
  Crop c;
  // Words cut at the edge would make the line unreadable at any size.
  c.w = std::max(need, narrowest);
  const double h = c.w * aspect;
  c.x = std::clamp(from, 0.0, std::max(0.0, band.console_w - c.w));
  // The new lines a little below the middle: what led to them stays above.
  const double middle = static_cast<double>(area.y) + static_cast<double>(area.h) / 2;
  c.y = std::clamp(middle - h * 0.6, 0.0, std::max(0.0, band.console_h - h));
  return c;
}

namespace {

bool shows(const Crop& c, const Rect& area, const Shown& band) {
  const double h = c.w * band.h / band.w;
  // The crop keeps about a character of margin left of the text; what starts
  // in that margin (the cursor at a line's start) is in view, and panning to
  // it would only narrow the view and cut the lines already shown.
  const double left = band.capital * 0.6 + 0.5;
  return area.x + area.w <= c.x + c.w + 0.5 && area.x >= c.x - left && area.y >= c.y - 0.5 &&
         area.y + area.h <= c.y + h + 0.5;
}

// The frames an eased move needs so that no edge moves more than kMaxStep a
// frame: smoothstep's fastest frame moves 1.5 times the average.
std::int64_t panFrames(const Crop& a, const Crop& b, const Shown& band, double fps) {
  const double aspect = static_cast<double>(band.h) / band.w;
  const double scale = band.w / std::min(a.w, b.w);  // the copy's pixels per console pixel
  const double edges =
      std::max({std::abs(a.x - b.x), std::abs(a.x + a.w - b.x - b.w), std::abs(a.y - b.y),
                std::abs(a.y + a.w * aspect - b.y - b.w * aspect)});
  const auto least = static_cast<std::int64_t>(std::ceil(fps * 0.4));
  return std::max(least, static_cast<std::int64_t>(std::ceil(1.5 * edges * scale / kMaxStep)) + 1);
}

}  // namespace

Path cropPath(const std::vector<Focus>& focus, double samples_fps, double fps, double left,
              const Shown& band) {
  Path path;
  if (focus.empty()) {
    path.first = cropFor({0, static_cast<std::int64_t>(band.console_h), 0, 0}, left, band);
    return path;
  }
  path.first = cropFor(focus.front().area, left, band);
  Crop now = path.first;
  std::int64_t free_from = 0;  // the first frame after the last pan
  for (const Focus& f : focus) {
    // A change of a character or two (the cursor come to a new line) is no
    // content to frame.
    if (static_cast<double>(f.area.w) < kLeastContent * band.capital) continue;
    const Crop next = cropFor(f.area, left, band);
    // Content in view at nearly the size it could have holds the view; a view
    // much wider than the new content needs zooms in to it (the wider lines
    // it leaves out are older).
    if (shows(now, f.area, band) && now.w <= next.w * 1.25) continue;
    const std::int64_t frames = panFrames(now, next, band, fps);
    const auto at = static_cast<std::int64_t>(std::llround(f.picture / samples_fps * fps));
    const std::int64_t from = std::max(free_from, at - frames);
    path.pans.push_back({from, from + frames, now, next});
    now = next;
    free_from = from + frames;
  }
  return path;
}

Crop cropAt(const Path& path, std::int64_t n) {
  Crop c = path.first;
  for (const Pan& p : path.pans) {
    if (n < p.from) break;
    const double u = smooth(static_cast<double>(n - p.from) / static_cast<double>(p.to - p.from));
    c = {lerp(p.start.x, p.end.x, u), lerp(p.start.y, p.end.y, u), lerp(p.start.w, p.end.w, u)};
  }
  return c;
}

}  // namespace tapeloom::copies
