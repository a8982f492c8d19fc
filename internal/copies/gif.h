#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/copies/condense.h"
#include "internal/copies/orders.h"
#include "internal/platform/error.h"

// The GIF copy of a recording, for a README or a chat, where a video does not
// play.
namespace tapeloom::copies {

// What a GIF is made of: the video's frames, or the condensed copy's (a GIF
// of every second of a wait is large and dull). Those are taken from the
// video through the copy's cuts, not read back from the copy: the same frames,
// without the copy's encoding in them.
struct Frames {
  std::string video;
  std::optional<std::vector<Cut>> condensed;  // the condensed copy's cuts
};

struct Gif {
  std::int64_t bytes = 0;
  std::int64_t width = 0, fps = 0;  // what it was made with to fit
};

// The GIF at `output`, with a palette of its own (palettegen's
// stats_mode=diff favours what changes: the text). Made again narrower and
// slower, down to a floor, until it fits max_bytes; a GIF that never fits is
// an error and is not left behind, as on any failure or once cancelled()
// turns true.
tapeloom::Expected<Gif> makeGif(const Frames& from, const std::string& output,
                                const GifConfig& limits, const std::function<bool()>& cancelled);

// The filter chain from video frames to the GIF's frames at a width and a
// frame rate; its input and output are the caller's to label.
std::string gifGraph(std::int64_t width, std::int64_t fps);

}  // namespace tapeloom::copies
