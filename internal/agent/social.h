#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/scenario.h"
#include "internal/platform/error.h"

namespace tapeloom::agent {

// Makes the vertical copy of a finished recording; gives the new file's path.
// Once cancelled() turns true the copy is given up and nothing is left of it.
tapeloom::Result<std::string> reframeForSocial(const std::string& video, const std::string& format,
                                               const std::optional<Rect>& crop,
                                               const std::function<bool()>& cancelled = {},
                                               bool fill_width = false);
tapeloom::Result<std::string> reframeShorts(const std::string& video,
                                            const std::optional<Rect>& crop,
                                            const std::function<bool()>& cancelled = {});
std::string buildShortsFilter(const std::optional<Rect>& crop);

// The console's rectangle, filling the width of the 1080x1920 frame (a phone
// reads its text), over the same crop blurred and darkened: the background
// is the console's own colour, without the bands a blur of a mostly black
// screen leaves. A rectangle that reaches past the video is cut at its edge.
std::string buildConsoleShortsFilter(const Rect& console);

// The recording's path with "-social" before its extension.
std::string socialPath(std::string_view video);

}  // namespace tapeloom::agent
