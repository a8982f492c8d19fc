// Runs the shorts reframe of one video, as a recording run does at its end, so
// that bench/media.sh can time it against the bare FFmpeg command.
#include <cstdio>

#include "internal/copies/copies.h"
#include "internal/copies/social.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reframe_bench <video>\n");
    return 2;
  }
  using namespace tapeloom::copies;
  const auto st =
      reframeForSocial(argv[1], nameOf(Kind::Social, argv[1]), std::string(kSocialShorts), {});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
