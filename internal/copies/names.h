#pragma once

#include <string>
#include <string_view>

namespace tapeloom::copies {

// How a file beside the video is named: the video's path without its
// extension, then `suffix`, then `extension` (the video's own when empty).
struct NameRule {
  std::string_view suffix;
  std::string_view extension;
  // None for a video that has this extension already: captions would take
  // the name of the video they caption (or of its condensed copy).
  bool none_for_same_extension = false;
};

// The file the rule names beside the video; "" when the rule gives none.
std::string besideVideo(std::string_view video, const NameRule& rule);

}  // namespace tapeloom::copies
