#include "internal/actor/screen/screen.h"
#include "internal/platform/env.h"

namespace tapeloom::screen {

// On X11 the actor's rectangle is in desktop coordinates for every constructor;
// x11grab reads it from the display named in DISPLAY.
Result<std::vector<std::string>> Actor::buildFFmpegArgsErr(const std::string& output) const {
  const std::string display = platform::lookupEnv("DISPLAY").value_or("");
  if (display.empty()) return fail("no X display to record (DISPLAY is not set)");
  const std::int64_t ew = w & ~std::int64_t{1}, eh = h & ~std::int64_t{1};
  return std::vector<std::string>{"-y",
                                  "-f",
                                  "x11grab",
                                  "-framerate",
                                  std::to_string(framerate),
                                  "-video_size",
                                  std::to_string(ew) + "x" + std::to_string(eh),
                                  "-i",
                                  display + "+" + std::to_string(x) + "," + std::to_string(y),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-tune",
                                  "zerolatency",
                                  "-pix_fmt",
                                  "yuv420p",
                                  output};
}

}  // namespace tapeloom::screen
