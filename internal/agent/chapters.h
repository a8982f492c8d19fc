#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/events.h"
#include "internal/platform/error.h"

namespace tapeloom::agent {

// Writes the chapters into the video: FFmpeg copies its streams, with the
// chapters, into a file beside it that then takes its place, so the video is
// never re-encoded and, should anything fail or cancelled() turn true, stays
// as it was.
Status addChapters(const std::string& video, const std::vector<Chapter>& chapters,
                   const std::function<bool()>& cancelled = {});

// The file the copy is written to: beside the video, with its extension, from
// which FFmpeg picks the same container.
std::string chaptersPartPath(std::string_view video);

}  // namespace tapeloom::agent
