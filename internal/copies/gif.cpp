#include "internal/copies/gif.h"

#include <algorithm>

#include "internal/copies/checks.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"

namespace tapeloom::copies {
namespace {

// The smallest GIF worth making: narrower or slower, text is no longer read.
constexpr std::int64_t kMinWidth = 320, kMinFps = 2;

Status encode(const Frames& from, const std::string& output, std::int64_t width, std::int64_t fps,
              const std::function<bool()>& cancelled) {
  const std::string graph =
      from.condensed ? "[0:v:0]" + keptFrames(*from.condensed) + "," + gifGraph(width, fps)
                     : gifGraph(width, fps);
  return ffmpeg::Run({"-y", "-xerror", "-i", ffmpeg::fileArg(from.video), "-filter_complex", graph,
                      "-loop", "0", ffmpeg::fileArg(output)},
                     cancelled);
}

}  // namespace

std::string gifGraph(std::int64_t width, std::int64_t fps) {
  // One palette for the whole animation, weighted to what moves; Bayer
  // dithering keeps the flat terminal background flat (and small), and only
  // the changed rectangle of each frame is written.
  return "fps=" + std::to_string(fps) + ",scale=" + std::to_string(width) +
         ":-2:flags=lanczos,split[gifa][gifb];[gifa]palettegen=stats_mode=diff[gifp];"
         "[gifb][gifp]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle";
}

tapeloom::Expected<Gif> makeGif(const Frames& from, const std::string& output,
                                const GifConfig& limits, const std::function<bool()>& cancelled) {
  Gif gif{.width = limits.width, .fps = limits.fps};
  for (;;) {
    if (auto st = encode(from, output, gif.width, gif.fps, cancelled); !st) {
      (void)platform::removeFile(output);
      return fail("gif", std::move(st.error()));
    }
    auto info = platform::statPath(output);
    if (!info) return fail("gif: " + output, std::move(info.error()));
    gif.bytes = static_cast<std::int64_t>(info->size);
    if (gif.bytes <= limits.max_bytes) {
      // Only the one that fits is kept, and so looked at.
      if (auto st = checkGif(output); !st) {
        (void)platform::removeFile(output);
        return fail("gif", std::move(st.error()));
      }
      return gif;
    }
    if (gif.width <= kMinWidth && gif.fps <= kMinFps) {
      (void)platform::removeFile(output);
      return fail("gif: " + std::to_string(gif.bytes) + " bytes at " + std::to_string(gif.width) +
                  " px and " + std::to_string(gif.fps) + " fps, above max_bytes " +
                  std::to_string(limits.max_bytes));
    }
    // Frames cost more than pixels in a GIF of a terminal: fewer frames first.
    if (gif.fps > kMinFps) {
      gif.fps = std::max(kMinFps, gif.fps / 2);
    } else {
      gif.width = std::max(kMinWidth, gif.width * 3 / 4 / 2 * 2);
    }
  }
}

}  // namespace tapeloom::copies
