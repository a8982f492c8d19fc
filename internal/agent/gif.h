#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

// The GIF copy of a recording, for a README or a chat, where a video does not
// play; and the poster, a still of its final screen.
namespace tapeloom::agent {

struct GifLimits {
  std::int64_t width = 960;
  std::int64_t fps = 10;
  std::int64_t max_bytes = 10 * 1000 * 1000;  // what a common code host takes
};

struct Gif {
  std::string output;
  std::int64_t bytes = 0;
  std::int64_t width = 0, fps = 0;  // what it was made with to fit
};

// "<video>.gif" (its extension replaced), with a palette of its own
// (palettegen's stats_mode=diff favours what changes: the text). Made again
// narrower and slower, down to a floor, until it fits max_bytes; a GIF that
// never fits is an error and is not left behind, as on any failure. `made`:
// the GIF is already at `output`, made at the limits' width and fps by
// another pass over the frames (gifGraph), and only made again if too large.
tapeloom::Result<Gif> makeGif(const std::string& video, const std::string& output,
                              const GifLimits& limits, const std::function<bool()>& cancelled,
                              bool made = false);

// The filter chain from video frames to the GIF's frames at a width and a
// frame rate; its input and output are the caller's to label.
std::string gifGraph(std::int64_t width, std::int64_t fps);

// A PNG of the video's last frame.
Status makePoster(const std::string& video, const std::string& output,
                  const std::function<bool()>& cancelled);

// "<video without extension><suffix>".
std::string besideVideo(std::string_view video, std::string_view suffix);

}  // namespace tapeloom::agent
