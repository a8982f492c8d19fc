// Makes every derived copy of one recording as a run does at its end (the
// social copy beside the condensed copy, its GIF and the poster) and prints
// when the social copy and when all of them were done, in seconds, and the
// social copy's path, so that bench/derived_copies.sh can set them against the
// commands of before.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "internal/copies/copies.h"
#include "internal/verify/verify.h"

namespace {

using namespace tapeloom;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The real makers, with the moment the social copy was done noted.
class Timed : public copies::Makers {
 public:
  explicit Timed(Clock::time_point start) : start_(start) {}
  double social_s = 0;

  Status AddChapters(const std::string& video, const std::vector<copies::Chapter>& chapters,
                     const std::function<bool()>& cancelled) override {
    return real_->AddChapters(video, chapters, cancelled);
  }
  Status WriteCaptions(const std::string& output, const std::vector<copies::Cue>& cues) override {
    return real_->WriteCaptions(output, cues);
  }
  Status Reframe(const std::string& video, const std::string& output, const std::string& format,
                 const std::optional<copies::Rect>& crop, std::int64_t start_ms,
                 const copies::Look& look, const std::function<bool()>& cancelled) override {
    Status st = real_->Reframe(video, output, format, crop, start_ms, look, cancelled);
    social_s = since(start_);
    return st;
  }
  Expected<copies::Screens> FindScreens(const std::string& video, std::int64_t length_ms,
                                        bool opening_only,
                                        const std::function<bool()>& cancelled) override {
    return real_->FindScreens(video, length_ms, opening_only, cancelled);
  }
  Expected<copies::Condensed> Condense(const std::string& video, const std::string& output,
                                       std::int64_t length_ms, const copies::Timeline& keep,
                                       const std::vector<copies::Chapter>& chapters,
                                       const std::optional<copies::Beside>& beside,
                                       const std::function<bool()>& cancelled) override {
    return real_->Condense(video, output, length_ms, keep, chapters, beside, cancelled);
  }
  Expected<copies::Gif> MakeGif(const copies::Frames& from, const std::string& output,
                                const copies::GifConfig& limits,
                                const std::function<bool()>& cancelled) override {
    return real_->MakeGif(from, output, limits, cancelled);
  }
  Status MakePoster(copies::PosterFrom kind, const std::string& from,
                    const std::optional<copies::Rect>& console, const std::string& output,
                    const std::function<bool()>& cancelled) override {
    return real_->MakePoster(kind, from, console, output, cancelled);
  }
  Status Remove(const std::string& path) override { return real_->Remove(path); }

 private:
  Clock::time_point start_;
  std::shared_ptr<copies::Makers> real_ = copies::realMakers();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: derived_bench <video>\n");
    return 2;
  }
  const std::string video = argv[1];
  const auto probe = verify::probeVideo(video);
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().message().c_str());
    return 1;
  }
  const copies::Orders orders{.social = copies::SocialConfig{.format = "shorts"},
                              .condense = copies::CondenseConfig{.max_idle_ms = 2000},
                              .gif = copies::GifConfig{},
                              .poster = true};
  const auto start = Clock::now();
  Timed makers(start);
  std::mutex mu;
  const copies::Made made = copies::makeCopies(
      {.path = video, .length_ms = static_cast<std::int64_t>(probe->duration_s * 1000)}, orders,
      makers,
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      },
      {});
  const double all_s = since(start);
  if (made.social_output.empty() || made.condensed_output.empty() || made.gif_output.empty() ||
      made.poster_output.empty()) {
    std::fprintf(stderr, "a copy failed\n");
    return 1;
  }
  std::printf("%.3f %.3f %s\n", makers.social_s, all_s, made.social_output.c_str());
  return 0;
}
