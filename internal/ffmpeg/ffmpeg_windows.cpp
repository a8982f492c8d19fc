#include "internal/ffmpeg/ffmpeg.h"

namespace tapeloom::ffmpeg {

// Gyan's builds through WinGet: the same package the locator looks for.
const std::string_view kInstallHint = "winget install ffmpeg";

}  // namespace tapeloom::ffmpeg
