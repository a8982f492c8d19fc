#include "internal/ffmpeg/ffmpeg.h"

#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace tapeloom::ffmpeg {

Result<std::string> findBin(std::string_view name) {
  if (auto found = platform::findProgram(name)) return found;
  const std::string local = platform::lookupEnv("LOCALAPPDATA").value_or("");
  if (!local.empty()) {
    // WinGet unpacks Gyan's builds as Packages\Gyan.FFmpeg_<source>\ffmpeg-<version>-...\bin.
    const auto matches =
        platform::globUnder(local, {"Microsoft", "WinGet", "Packages", "Gyan.FFmpeg_*", "ffmpeg-*",
                                    "bin", std::string(name) + ".exe"});
    if (!matches.empty()) return matches.back();
  }
  return fail(std::string(name) + " not found on PATH; install with: " + std::string(kInstallHint));
}

Result<std::string> Find() {
  return findBin("ffmpeg");
}

Result<std::string> FindProbe() {
  return findBin("ffprobe");
}

Status Run(const std::vector<std::string>& args) {
  auto path = Find();
  if (!path) return std::unexpected(std::move(path.error()));
  return platform::runWait({.program = *path,
                            .args = args,
                            .in = platform::Stdio::Null,
                            .out = platform::Stdio::Null,
                            .err = platform::Stdio::ParentStderr});
}

}  // namespace tapeloom::ffmpeg
