#include "internal/copies/captions.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "internal/copies/checks.h"
#include "internal/platform/fs.h"

namespace tapeloom::copies {
namespace {

// "hh:mm:ss.mmm"
std::string cueTime(std::int64_t ms) {
  char out[32];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return out;
}

}  // namespace

std::string webVtt(const std::vector<Chapter>& chapters) {
  // A cue's text is markup: "&", "<" and ">" are written as references, which
  // also keeps a "-->" of the text from reading as a timing line.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string out = "WEBVTT\n";
  for (const Chapter& c : chapters) {
    out +=
        "\n" + cueTime(c.start_ms) + " --> " + cueTime(c.end_ms) + "\n" + escaped(c.title) + "\n";
  }
  return out;
}

Status writeCaptions(const std::string& output, const std::vector<Chapter>& chapters) {
  const std::string part = output + ".tapeloom-part";
  const std::string text = webVtt(chapters);
  auto st = platform::writeFile(part, text);
  if (st) st = checkText(part, text);
  if (st) st = platform::renameReplace(part, output);
  if (!st) (void)platform::removeFile(part);
  return st;
}

}  // namespace tapeloom::copies
