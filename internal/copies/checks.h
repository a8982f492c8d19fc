#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

// What a file FFmpeg or tapeloom wrote must show before it is claimed: a full
// disk can leave a file cut short behind an exit status of success, and such a
// file looks made until someone plays it.
namespace tapeloom::copies {

// A video stream that ffprobe reads, with frames and a length; given a length,
// one close to it (a stream copy keeps every frame where it was).
Status checkVideo(const std::string& path, std::optional<double> duration_s = std::nullopt);

// A GIF that decodes to its end: ffprobe counts its frames and it ends with
// the GIF trailer.
Status checkGif(const std::string& path);

// A PNG that decodes, to the size given.
Status checkPicture(const std::string& path, std::int64_t width, std::int64_t height);

// A text file that reads back as what was written.
Status checkText(const std::string& path, std::string_view written);

}  // namespace tapeloom::copies
