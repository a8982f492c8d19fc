#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

// The chapters of a video: one per step of the agent's, written into the
// video itself.
namespace tapeloom::copies {

struct Chapter {
  std::int64_t start_ms = 0, end_ms = 0;
  std::string title;
};

// The chapters as FFmpeg's metadata file (for -map_chapters).
std::string ffmetadata(const std::vector<Chapter>& chapters);

// Writes the chapters into the video: FFmpeg copies its streams, with the
// chapters, into a file beside it that then takes its place, so the video is
// never re-encoded and, should anything fail or cancelled() turn true, stays
// as it was.
Status addChapters(const std::string& video, const std::vector<Chapter>& chapters,
                   const std::function<bool()>& cancelled = {});

// The file the copy is written to: beside the video, with its extension, from
// which FFmpeg picks the same container.
std::string chaptersPartPath(std::string_view video);

}  // namespace tapeloom::copies
