// The copies' makers wired to FFmpeg and the file system.
#include "internal/copies/captions.h"
#include "internal/copies/chapters.h"
#include "internal/copies/copies.h"
#include "internal/copies/poster.h"
#include "internal/copies/social.h"
#include "internal/platform/fs.h"

namespace tapeloom::copies {
namespace {

class RealMakers : public Makers {
 public:
  Status AddChapters(const std::string& video, const std::vector<Chapter>& chapters,
                     const std::function<bool()>& cancelled) override {
    return addChapters(video, chapters, cancelled);
  }
  Status WriteCaptions(const std::string& output, const std::vector<Cue>& cues) override {
    return writeCaptions(output, cues);
  }
  Status Reframe(const std::string& video, const std::string& output, const std::string& format,
                 const std::optional<Rect>& crop, std::int64_t start_ms, const Look& look,
                 const std::function<bool()>& cancelled) override {
    return reframeForSocial(video, output, format, crop, cancelled, start_ms, look);
  }
  tapeloom::Expected<Screens> FindScreens(const std::string& video, std::int64_t length_ms,
                                          bool opening_only,
                                          const std::function<bool()>& cancelled) override {
    return findScreens(video, length_ms, opening_only, cancelled);
  }
  tapeloom::Expected<Condensed> Condense(const std::string& video, const std::string& output,
                                         std::int64_t length_ms, const Timeline& keep,
                                         const std::vector<Chapter>& chapters,
                                         const std::optional<Beside>& beside,
                                         const std::function<bool()>& cancelled) override {
    return condense(video, output, length_ms, keep, chapters, beside, cancelled);
  }
  tapeloom::Expected<Gif> MakeGif(const Frames& from, const std::string& output,
                                  const GifConfig& limits,
                                  const std::function<bool()>& cancelled) override {
    return makeGif(from, output, limits, cancelled);
  }
  Status MakePoster(PosterFrom kind, const std::string& from, const std::optional<Rect>& console,
                    const std::string& output, const std::function<bool()>& cancelled) override {
    return makePoster(kind, from, console, output, cancelled);
  }
  Status Remove(const std::string& path) override { return platform::removeFile(path); }
};

}  // namespace

std::shared_ptr<Makers> realMakers() {
  return std::make_shared<RealMakers>();
}

}  // namespace tapeloom::copies
