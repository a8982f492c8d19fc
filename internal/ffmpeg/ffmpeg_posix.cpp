#include "internal/ffmpeg/ffmpeg.h"

namespace tapeloom::ffmpeg {

// Debian's package brings ffprobe and x11grab with it.
const std::string_view kInstallHint = "apt-get install ffmpeg";

}  // namespace tapeloom::ffmpeg
