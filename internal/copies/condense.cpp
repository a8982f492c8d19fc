#include "internal/copies/condense.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "internal/copies/checks.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"
#include "internal/platform/text.h"

namespace tapeloom::copies {
namespace {

// The number after `key` in the line, if the line has the key.
std::optional<double> valueAfter(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  while (!rest.empty() && rest.back() <= ' ') rest.remove_suffix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::string seconds(double s) {
  char out[32];
  std::snprintf(out, sizeof out, "%.3f", s);
  return out;
}

// How still is still: freezedetect's default noise bound (-60 dB, a mean
// difference of a thousandth of the full scale). A line of terminal text
// changes more than that; the agent's ticking timer and its spinner, a few
// characters of a 1080p frame, change less, so its waits read as still.
constexpr std::string_view kStillNoise = "0.001";

}  // namespace

std::vector<Still> stillsFromLog(std::string_view log, double length_s) {
  std::vector<Still> stills;
  bool open = false;
  while (!log.empty()) {
    const std::string_view line = text::takeLine(log);
    if (const auto start = valueAfter(line, "lavfi.freezedetect.freeze_start: ")) {
      stills.push_back({*start, length_s});
      open = true;
    } else if (const auto end = valueAfter(line, "lavfi.freezedetect.freeze_end: "); end && open) {
      stills.back().end_s = std::max(stills.back().start_s, *end);
      open = false;
    }
  }
  return stills;
}

std::vector<Cut> cutsFor(const std::vector<Still>& stills, double max_idle_s) {
  std::vector<Cut> cuts;
  for (const Still& s : stills) {
    const double from = s.start_s + max_idle_s;
    if (s.end_s - from < 0.001) continue;
    if (!cuts.empty() && from <= cuts.back().to_s) {
      cuts.back().to_s = std::max(cuts.back().to_s, s.end_s);
    } else {
      cuts.push_back({from, s.end_s});
    }
  }
  return cuts;
}

std::int64_t condensedMs(const std::vector<Cut>& cuts, std::int64_t ms) {
  double removed = 0;
  const double t = static_cast<double>(ms) / 1000;
  for (const Cut& c : cuts) {
    if (t <= c.from_s) break;
    removed += std::min(t, c.to_s) - c.from_s;
  }
  return static_cast<std::int64_t>(std::llround((t - removed) * 1000));
}

std::vector<Chapter> condensedChapters(const std::vector<Cut>& cuts,
                                       const std::vector<Chapter>& chapters) {
  std::vector<Chapter> out;
  for (const Chapter& c : chapters) {
    Chapter moved{condensedMs(cuts, c.start_ms), condensedMs(cuts, c.end_ms), c.title};
    if (moved.end_ms > moved.start_ms) out.push_back(std::move(moved));
  }
  return out;
}

std::string keepExpression(const std::vector<Cut>& cuts) {
  if (cuts.empty()) return "1";
  std::string sum;
  for (const Cut& c : cuts) {
    if (!sum.empty()) sum += "+";
    sum += "between(t," + seconds(c.from_s) + "," + seconds(c.to_s) + ")";
  }
  return "not(" + sum + ")";
}

std::string keptFrames(const std::vector<Cut>& cuts) {
  return "select='" + keepExpression(cuts) + "',setpts=N/FRAME_RATE/TB";
}

tapeloom::Expected<Condensed> condense(const std::string& video, const std::string& output,
                                       std::int64_t length_ms, std::int64_t max_idle_ms,
                                       const std::vector<Chapter>& chapters,
                                       const std::function<bool()>& cancelled) {
  // Where the screen stands still, from a pass that only reads the video.
  std::mutex mu;
  std::string log;
  const auto keep = [&](std::string_view line) {
    if (line.find("lavfi.freezedetect.") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    log += line;
  };
  const double bound = static_cast<double>(max_idle_ms) / 1000;
  if (auto st =
          ffmpeg::Run({"-hide_banner", "-nostats", "-i", ffmpeg::fileArg(video), "-map", "0:v:0",
                       "-vf", "freezedetect=n=" + std::string(kStillNoise) + ":d=" + seconds(bound),
                       "-f", "null", "-"},
                      cancelled, keep);
      !st) {
    return fail("find the still stretches", std::move(st.error()));
  }
  const double length_s = static_cast<double>(length_ms) / 1000;
  Condensed out;
  {
    std::lock_guard lock(mu);
    out.cuts = cutsFor(stillsFromLog(log, length_s), bound);
  }
  out.duration_ms = condensedMs(out.cuts, length_ms);
  out.chapters = condensedChapters(out.cuts, chapters);
  auto folder = platform::PrivateFolder::make("tapeloom-condense-");
  if (!folder) return fail("make a folder for the chapter list", std::move(folder.error()));
  const std::string list = platform::pathJoin({folder->path(), "chapters.txt"});
  if (auto st = platform::writeFile(list, ffmetadata(out.chapters)); !st) {
    return fail("write " + list, std::move(st.error()));
  }
  auto st = ffmpeg::Run({"-y",
                         "-xerror",
                         "-i",
                         ffmpeg::fileArg(video),
                         "-f",
                         "ffmetadata",
                         "-i",
                         ffmpeg::fileArg(list),
                         "-filter_complex",
                         "[0:v:0]" + keptFrames(out.cuts) + "[kept]",
                         "-map",
                         "[kept]",
                         "-map_chapters",
                         "1",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "veryfast",
                         "-crf",
                         "20",
                         "-pix_fmt",
                         "yuv420p",
                         ffmpeg::fileArg(output)},
                        cancelled);
  if (st) st = checkVideo(output);
  if (!st) {
    (void)platform::removeFile(output);
    return fail("condense", std::move(st.error()));
  }
  return out;
}

}  // namespace tapeloom::copies
