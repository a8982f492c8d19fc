// Runs the shorts reframe of one video, as a recording run does at its end, so
// that bench/media.sh can time it against the bare FFmpeg command.
#include <cstdio>

#include "internal/agent/social.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reframe_bench <video>\n");
    return 2;
  }
  const auto out = tapeloom::agent::reframeForSocial(argv[1], "shorts", std::nullopt);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  return 0;
}
