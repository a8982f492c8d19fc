#include "internal/agent/chapters.h"

#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {

std::string chaptersPartPath(std::string_view video) {
  const std::string_view ext = platform::extension(video);
  return std::string(video.substr(0, video.size() - ext.size())) + ".tapeloom-part" +
         std::string(ext);
}

Status addChapters(const std::string& video, const std::vector<Chapter>& chapters,
                   const std::function<bool()>& cancelled) {
  auto folder = platform::PrivateFolder::make("tapeloom-chapters-");
  if (!folder) return fail("make a folder for the chapter list", std::move(folder.error()));
  const std::string list = platform::pathJoin({folder->path(), "chapters.txt"});
  if (auto st = platform::writeFile(list, ffmetadata(chapters)); !st) {
    return fail("write " + list, std::move(st.error()));
  }
  const std::string part = chaptersPartPath(video);
  // Everything of the first input, its metadata included, and only the
  // chapters of the second.
  auto st = ffmpeg::Run(
      {"-y", "-i", ffmpeg::fileArg(video), "-f", "ffmetadata", "-i", ffmpeg::fileArg(list), "-map",
       "0", "-map_metadata", "0", "-map_chapters", "1", "-c", "copy", ffmpeg::fileArg(part)},
      cancelled);
  if (st) st = platform::renameReplace(part, video);
  if (!st) {
    (void)platform::removeFile(part);
    return fail("chapters", std::move(st.error()));
  }
  return {};
}

}  // namespace tapeloom::agent
