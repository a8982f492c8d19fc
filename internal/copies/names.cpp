#include "internal/copies/names.h"

#include "internal/platform/fs.h"

namespace tapeloom::copies {

std::string besideVideo(std::string_view video, const NameRule& rule) {
  const std::string_view ext = platform::extension(video);
  if (rule.none_for_same_extension && ext == rule.extension) return "";
  return std::string(video.substr(0, video.size() - ext.size())) + std::string(rule.suffix) +
         std::string(rule.extension.empty() ? ext : rule.extension);
}

}  // namespace tapeloom::copies
