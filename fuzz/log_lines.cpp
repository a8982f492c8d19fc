// FFmpeg's standard error, fed in chunks, through the splitter that passes it
// on line by line: each line comes whole, with one "\n", and the lines with
// the line ends they had ("\n", "\r\n" or a lone "\r") give back the input.
// The first byte sets the chunk size, as a pipe's reads would cut the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "internal/platform/process.h"

using namespace tapeloom;

namespace {

std::vector<std::string> lines;

void collect(std::string_view line) {
  lines.emplace_back(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  lines.clear();
  platform::LineSplitter splitter;
  for (std::size_t at = 0; at < text.size(); at += chunk)
    splitter.feed(text.substr(at, chunk), collect);
  splitter.finish(collect);

  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    fuzz::check(line.ends_with('\n'), "every line ends in \"\\n\"");
    line.remove_suffix(1);
    fuzz::check(line.find_first_of("\r\n") == std::string_view::npos, "a line holds no line end");
    fuzz::check(text.substr(at, line.size()) == line, "the lines are the input's, in order");
    at += line.size();
    if (at == text.size()) {
      fuzz::check(i + 1 == lines.size() && !line.empty(),
                  "only a last line with text gets a line end of its own");
      continue;
    }
    fuzz::check(text[at] == '\n' || text[at] == '\r', "a line ends where the input's does");
    at += text.substr(at, 2) == "\r\n" ? 2 : 1;
  }
  fuzz::check(at == text.size(), "nothing of the input is lost");
  return 0;
}
