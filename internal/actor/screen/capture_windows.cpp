#include "internal/actor/screen/screen.h"

namespace tapeloom::screen {
namespace {

std::string str(std::int64_t v) {
  return std::to_string(v);
}

// gdigrab records a rectangle of the whole desktop, in desktop coordinates.
std::vector<std::string> buildGdigrabArgs(const Actor& a, const std::string& output) {
  return withEncoder(
      {"-y", "-f", "gdigrab", "-framerate", str(a.framerate), "-offset_x", str(a.x), "-offset_y",
       str(a.y), "-video_size", str(evened(a.w)) + "x" + str(evened(a.h)), "-i", "desktop"},
      output);
}

// ddagrab records one output whole; the crop (width, height, left, top)
// takes the rectangle out of it.
std::vector<std::string> buildDdagrabArgs(const Actor& a, const std::string& output) {
  return withEncoder(
      {"-y", "-f", "lavfi", "-i",
       "ddagrab=output_idx=" + str(a.outputIdx) + ":draw_mouse=1:framerate=" + str(a.framerate),
       "-vf",
       "hwdownload,format=bgra,crop=" + str(evened(a.w)) + ":" + str(evened(a.h)) + ":" + str(a.x) +
           ":" + str(a.y)},
      output);
}

}  // namespace

Result<std::vector<std::string>> Actor::buildFFmpegArgsErr(const std::string& output) const {
  if (useGdigrab) return buildGdigrabArgs(*this, output);
  return buildDdagrabArgs(*this, output);
}

}  // namespace tapeloom::screen
