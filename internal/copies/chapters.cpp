#include "internal/copies/chapters.h"

#include "internal/copies/checks.h"
#include "internal/copies/names.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"
#include "internal/verify/verify.h"

namespace tapeloom::copies {

std::string ffmetadata(const std::vector<Chapter>& chapters) {
  // FFmpeg's metadata format: "=", ";", "#", "\" and a line break in a value
  // are escaped with a backslash. Its reader takes any line end after a
  // backslash for an escaped one, the "\\" of a title's last "\" too, and
  // would run that title into the next chapter's lines; it reads a value only
  // up to a NUL, so a NUL before the line end closes such a title unchanged.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n' || c == '\r') out += '\\';
      out += c;
    }
    if (out.ends_with('\\')) out += '\0';
    return out;
  };
  std::string out = ";FFMETADATA1\n";
  for (const Chapter& c : chapters) {
    out += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(c.start_ms) +
           "\nEND=" + std::to_string(c.end_ms) + "\ntitle=" + escaped(c.title) + "\n";
  }
  return out;
}

std::string chaptersPartPath(std::string_view video) {
  return besideVideo(video, {.suffix = ".tapeloom-part"});
}

Status addChapters(const std::string& video, const std::vector<Chapter>& chapters,
                   const std::function<bool()>& cancelled) {
  // The copy must come out as long as the recording it stands in for.
  auto recorded = verify::probeVideo(video);
  if (!recorded) return fail("chapters", std::move(recorded.error()));
  auto folder = platform::PrivateFolder::make("tapeloom-chapters-");
  if (!folder) return fail("make a folder for the chapter list", std::move(folder.error()));
  const std::string list = platform::pathJoin({folder->path(), "chapters.txt"});
  if (auto st = platform::writeFile(list, ffmetadata(chapters)); !st) {
    return fail("write " + list, std::move(st.error()));
  }
  const std::string part = chaptersPartPath(video);
  // Everything of the first input, its metadata included, and only the
  // chapters of the second.
  auto st = ffmpeg::Run({"-y", "-xerror", "-i", ffmpeg::fileArg(video), "-f", "ffmetadata", "-i",
                         ffmpeg::fileArg(list), "-map", "0", "-map_metadata", "0", "-map_chapters",
                         "1", "-c", "copy", ffmpeg::fileArg(part)},
                        cancelled);
  if (st) st = checkVideo(part, recorded->duration_s);
  if (st) st = platform::renameReplace(part, video);
  if (!st) {
    (void)platform::removeFile(part);
    return fail("chapters", std::move(st.error()));
  }
  return {};
}

}  // namespace tapeloom::copies
