#include "internal/copies/poster.h"

#include "internal/copies/checks.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"
#include "internal/verify/verify.h"

namespace tapeloom::copies {

Status makePoster(const std::string& video, const std::string& output,
                  const std::function<bool()>& cancelled) {
  // -update writes the one image under its own name, every frame over the
  // last, so the last frame is what stays; decoding from the end keeps it short.
  auto frame = verify::probeVideo(video);
  if (!frame) return fail("poster", std::move(frame.error()));
  auto st = ffmpeg::Run({"-y", "-xerror", "-sseof", "-1", "-i", ffmpeg::fileArg(video), "-update",
                         "1", ffmpeg::fileArg(output)},
                        cancelled);
  if (st) st = checkPicture(output, frame->width, frame->height);
  if (!st) {
    (void)platform::removeFile(output);
    return fail("poster", std::move(st.error()));
  }
  return {};
}

}  // namespace tapeloom::copies
