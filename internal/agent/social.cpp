/*
 * Turns a finished video into a 1080x1920 vertical copy beside the source, using one ffmpeg filter
 * graph. The format request picks one of two graph builders. Both lay a sharp, fitted picture over
 * a blurred, frame-filling copy, and both must end in the label [out], which the encode step maps.
 * If the encode fails, the output file is removed and the error is passed up with context.
 */
#include "internal/agent/social.h"

#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {
namespace {

// The result is silent because -an drops audio, and -y replaces an output left by an earlier run.
Status reframeRun(const std::string& video, const std::string& filter, const std::string& out,
                  const std::function<bool()>& cancelled) {
  return ffmpeg::Run({"-y", "-i", ffmpeg::fileArg(video), "-filter_complex", filter, "-map",
                      "[out]", "-c:v", "libx264", "-crf", "18", "-preset", "slow", "-r", "30",
                      "-an", "-movflags", "+faststart", ffmpeg::fileArg(out)},
                     cancelled);
}

}  // namespace

// Inserts the suffix before the extension, so the copy keeps the source's container type.
std::string socialPath(std::string_view video) {
  const std::string_view ext = platform::extension(video);
  return std::string(video.substr(0, video.size() - ext.size())) + "-social" + std::string(ext);
}

// Only the foreground is cropped; the background still blurs the whole frame. A missing or empty
// crop leaves the foreground uncropped.
std::string buildShortsFilter(const std::optional<Rect>& crop) {
  std::string fg = "[b]";
  if (crop && crop->w > 0 && crop->h > 0) {
    fg += "crop=" + std::to_string(crop->w) + ":" + std::to_string(crop->h) + ":" +
          std::to_string(crop->x) + ":" + std::to_string(crop->y) + ",";
  }
  fg += "scale=w=1080:h=1920:force_original_aspect_ratio=decrease[fg]";
  return "split[a][b];"
         "[a]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,gblur=sigma=40[bg]"
         ";" +
         fg + ";[bg][fg]overlay=x=(W-w)/2:y=(H-h)/2,setsar=1[out]";
}

// Crops before the split, so background and foreground both show just the region. The size is
// capped at what remains past the offset: w=1200 at x=900 in a 1920-wide source gives 1020. The
// commas inside min() are escaped so they don't end the filter.
std::string buildConsoleShortsFilter(const Rect& c) {
  const std::string x = std::to_string(std::max<std::int64_t>(c.x, 0));
  const std::string y = std::to_string(std::max<std::int64_t>(c.y, 0));
  const std::string crop = "crop=w='min(" + std::to_string(c.w) + "\\,iw-" + x + ")':h='min(" +
                           std::to_string(c.h) + "\\,ih-" + y + ")':x=" + x + ":y=" + y;
  // A 1600x1000 region scales to 1080x675 and sits centred over the blur.
  return crop +
         ",split[a][b];"
         "[a]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,"
         "gblur=sigma=30,eq=brightness=-0.06[bg];"
         "[b]scale=w=1080:h=1920:force_original_aspect_ratio=decrease[fg];"
         "[bg][fg]overlay=x=(W-w)/2:y=(H-h)/2,setsar=1[out]";
}

tapeloom::Result<std::string> reframeShorts(const std::string& video,
                                            const std::optional<Rect>& crop,
                                            const std::function<bool()>& cancelled) {
  const std::string out = socialPath(video);
  if (auto st = reframeRun(video, buildShortsFilter(crop), out, cancelled); !st) {
    // A half-written video must not pass for a finished one.
    (void)platform::removeFile(out);
    return fail("shorts reframe", std::move(st.error()));
  }
  return out;
}

tapeloom::Result<std::string> reframeForSocial(const std::string& video, const std::string& format,
                                               const std::optional<Rect>& crop,
                                               const std::function<bool()>& cancelled,
                                               bool fill_width) {
  // Must come before the plain shorts check, which would otherwise catch this case. Without a
  // crop, fill_width has no effect.
  if (format == "shorts" && fill_width && crop) {
    const std::string out = socialPath(video);
    if (auto st = reframeRun(video, buildConsoleShortsFilter(*crop), out, cancelled); !st) {
      (void)platform::removeFile(out);
      return fail("shorts reframe", std::move(st.error()));
    }
    return out;
  }
  if (format == "shorts") return reframeShorts(video, crop, cancelled);
  return fail("unknown social format " + text::quote(format) + " \u2014 supported: shorts");
}

}  // namespace tapeloom::agent
