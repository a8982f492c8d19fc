#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/copies/chapters.h"
#include "internal/platform/error.h"

// The condensed copy of a recording: every stretch in which the screen stands
// still for longer than a bound is cut down to the bound, so a long wait for
// the model takes a moment of the video, and nothing the screen showed for
// that long is lost.
namespace tapeloom::copies {

// A stretch of the video (seconds) in which the screen did not change.
struct Still {
  double start_s = 0, end_s = 0;
};

// FFmpeg's freezedetect log, as its lines "lavfi.freezedetect.freeze_start: T"
// and "...freeze_end: T" say; a still the video ends in lasts to length_s.
std::vector<Still> stillsFromLog(std::string_view log, double length_s);

// What is cut from the video: of each still longer than max_idle_s, all after
// its first max_idle_s.
struct Cut {
  double from_s = 0, to_s = 0;
};
std::vector<Cut> cutsFor(const std::vector<Still>& stills, double max_idle_s);

// A moment of the video on the condensed one (a moment that was cut lands
// where the cut is).
std::int64_t condensedMs(const std::vector<Cut>& cuts, std::int64_t ms);

// The chapters moved onto the condensed timeline.
std::vector<Chapter> condensedChapters(const std::vector<Cut>& cuts,
                                       const std::vector<Chapter>& chapters);

// FFmpeg's select expression that keeps every frame outside the cuts.
std::string keepExpression(const std::vector<Cut>& cuts);

// The filter chain from the video's frames to the condensed copy's: the frames
// kept get times one after another, as if recorded so.
std::string keptFrames(const std::vector<Cut>& cuts);

struct Condensed {
  std::int64_t duration_ms = 0;
  std::vector<Chapter> chapters;  // on its timeline
  std::vector<Cut> cuts;          // what it left out of the video
};

// Makes the condensed copy at `output` with the chapters moved along; nothing
// is left of it on failure or once cancelled() turns true.
tapeloom::Expected<Condensed> condense(const std::string& video, const std::string& output,
                                       std::int64_t length_ms, std::int64_t max_idle_ms,
                                       const std::vector<Chapter>& chapters,
                                       const std::function<bool()>& cancelled);

}  // namespace tapeloom::copies
