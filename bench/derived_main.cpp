// Makes every derived copy of one recording as a run does at its end (the
// social copy beside the condensed copy with its GIF, then the poster) and
// prints when the social copy and when all of them were done, in seconds, so
// that bench/derived_copies.sh can set them against the commands of before.
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/agent/condense.h"
#include "internal/agent/gif.h"
#include "internal/agent/social.h"
#include "internal/verify/verify.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tapeloom::agent;
  if (argc != 2) {
    std::fprintf(stderr, "usage: derived_bench <video>\n");
    return 2;
  }
  const std::string video = argv[1];
  const auto probe = tapeloom::verify::probeVideo(video);
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  double social_s = 0;
  bool ok = true;
  {
    std::jthread social([&] {
      ok = reframeForSocial(video, "shorts", std::nullopt).has_value() && ok;
      social_s = since(start);
    });
    const GifLimits limits;
    const std::string gif = besideVideo(video, ".gif");
    const auto c = condense(video, static_cast<std::int64_t>(probe->duration_s * 1000), 2000, {},
                            GifOrder{gif, limits.width, limits.fps}, {});
    ok = c.has_value() && makeGif(c->output, gif, limits, {}, c->gif_made).has_value() &&
         makePoster(video, besideVideo(video, "-poster.png"), {}).has_value();
  }
  if (!ok) {
    std::fprintf(stderr, "a copy failed\n");
    return 1;
  }
  std::printf("%.3f %.3f\n", social_s, since(start));
  return 0;
}
