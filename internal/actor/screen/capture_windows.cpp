#include "internal/actor/screen/screen.h"

namespace tapeloom::screen {
namespace {

std::string str(std::int64_t v) {
  return std::to_string(v);
}

// gdigrab records a rectangle of the whole desktop, in desktop coordinates;
// it draws the pointer unless told not to.
std::vector<std::string> buildGdigrabArgs(const Actor& a, const std::string& output) {
  std::vector<std::string> source = {"-y",
                                     "-f",
                                     "gdigrab",
                                     "-framerate",
                                     str(a.framerate),
                                     "-offset_x",
                                     str(a.x),
                                     "-offset_y",
                                     str(a.y),
                                     "-video_size",
                                     str(evened(a.w)) + "x" + str(evened(a.h))};
  if (!a.drawMouse.value_or(true)) source.insert(source.end(), {"-draw_mouse", "0"});
  source.insert(source.end(), {"-i", "desktop"});
  return withEncoder(std::move(source), output);
}

// ddagrab records one output whole; the crop (width, height, left, top)
// takes the rectangle out of it. ddagrab stamps its frames on the monotonic
// clock from its first; stamped with the wall clock as they are read instead,
// the input's start says when the video's first frame was taken, as gdigrab's
// does.
std::vector<std::string> buildDdagrabArgs(const Actor& a, const std::string& output) {
  return withEncoder({"-y", "-use_wallclock_as_timestamps", "1", "-f", "lavfi", "-i",
                      "ddagrab=output_idx=" + str(a.outputIdx) +
                          ":draw_mouse=" + (a.drawMouse.value_or(true) ? "1" : "0") +
                          ":framerate=" + str(a.framerate),
                      "-vf",
                      "hwdownload,format=bgra,crop=" + str(evened(a.w)) + ":" + str(evened(a.h)) +
                          ":" + str(a.x) + ":" + str(a.y)},
                     output);
}

}  // namespace

Expected<std::vector<std::string>> Actor::buildFFmpegArgsErr(const std::string& output) const {
  if (useGdigrab) return buildGdigrabArgs(*this, output);
  return buildDdagrabArgs(*this, output);
}

}  // namespace tapeloom::screen
