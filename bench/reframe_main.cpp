// Runs the shorts reframe of one video, as a recording run does at its end, so
// that the benches can time it against the bare FFmpeg command; optionally from
// a point in the video, with a title and the captions of a WebVTT file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/copies/copies.h"
#include "internal/copies/social.h"

namespace {

std::int64_t vttMs(const std::string& t) {
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(t.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms);
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// The cues of a WebVTT file as webVtt writes them.
std::vector<tapeloom::copies::Cue> readVtt(const std::string& path) {
  std::ifstream in(path);
  std::vector<tapeloom::copies::Cue> cues;
  std::string line;
  while (std::getline(in, line)) {
    const auto arrow = line.find(" --> ");
    if (arrow == std::string::npos) continue;
    tapeloom::copies::Cue c{vttMs(line.substr(0, arrow)), vttMs(line.substr(arrow + 5)), ""};
    while (std::getline(in, line) && !line.empty()) c.text += (c.text.empty() ? "" : "\n") + line;
    for (const auto& [from, to] : {std::pair{"&gt;", ">"}, {"&lt;", "<"}, {"&amp;", "&"}}) {
      for (auto at = c.text.find(from); at != std::string::npos; at = c.text.find(from, at)) {
        c.text.replace(at, std::string(from).size(), to);
      }
    }
    cues.push_back(std::move(c));
  }
  return cues;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: reframe_bench <video> [start_ms [title [captions.vtt]]]\n");
    return 2;
  }
  using namespace tapeloom::copies;
  const std::int64_t start_ms = argc > 2 ? std::atoll(argv[2]) : 0;
  Look look;
  if (argc > 3) look.title = argv[3];
  if (argc > 4) look.cues = readVtt(argv[4]);
  const auto st = reframeForSocial(argv[1], nameOf(Kind::Social, argv[1]),
                                   std::string(kSocialShorts), {}, {}, start_ms, look);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
