#pragma once

#include <functional>
#include <string>

#include "internal/platform/error.h"

// The poster of a recording: a still of its final screen, for a page that
// shows the video before it plays.
namespace tapeloom::copies {

// A PNG of the video's last frame at `output`; nothing is left of it on
// failure or once cancelled() turns true.
Status makePoster(const std::string& video, const std::string& output,
                  const std::function<bool()>& cancelled);

}  // namespace tapeloom::copies
