#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/copies/captions.h"
#include "internal/copies/follow.h"
#include "internal/copies/orders.h"
#include "internal/platform/error.h"

// The vertical copy of a recording, for short-video platforms.
namespace tapeloom::copies {

// What the copy shows around the console: the scenario's title at the top and
// the captions of the video (on its time line) at the bottom; both optional.
struct Look {
  std::string title;
  std::vector<Cue> cues;
};

// Makes the vertical copy of a finished recording at `output`: the crop (the
// whole screen without one) followed where new content appears, large enough
// to read on a phone, on a plain background of the terminal's own colour with
// the title and captions in the platforms' safe areas. On failure, or once
// cancelled() turns true, the copy is given up and nothing is left of it. The
// copy starts start_ms into the video, its chapters and captions moved along.
Status reframeForSocial(const std::string& video, const std::string& output,
                        const std::string& format, const std::optional<Rect>& crop,
                        const std::function<bool()>& cancelled = {}, std::int64_t start_ms = 0,
                        const Look& look = {});

// The copy's layout in its 1080x1920 frame: the platforms' buttons and names
// cover about the top 250 and the bottom 350 pixels, so the title sits just
// below the one, the captions just above the other, the console between.
inline constexpr int kShortsW = 1080, kShortsH = 1920;
inline constexpr int kTitleTop = 260, kCaptionsBottom = 360;
inline constexpr int kBandTop = 470, kBandH = 920;

// The filter graph ("[out]" its result) that shows the console area `area`
// of the video along `path`, on a background of `background` (0xRRGGBB),
// with the subtitles file `subtitles` ("" for none) drawn over it.
std::string shortsFilter(const Rect& area, const Shown& band, const Path& path, double fps,
                         std::uint32_t background, const std::string& subtitles);

// The title and cues as an ASS subtitles file for the copy's frame.
std::string shortsSubtitles(const Look& look, std::int64_t start_ms);

// A path as a filter option's value: quoted, its "\", "'" and ":" escaped.
std::string filterPath(std::string_view path);

}  // namespace tapeloom::copies
