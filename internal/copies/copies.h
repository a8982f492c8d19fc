#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/copies/captions.h"
#include "internal/copies/chapters.h"
#include "internal/copies/condense.h"
#include "internal/copies/gif.h"
#include "internal/copies/names.h"
#include "internal/copies/orders.h"
#include "internal/copies/poster.h"
#include "internal/copies/social.h"
#include "internal/platform/error.h"

// The files a run derives from its finished video, and the one table of them:
// for each kind its name beside the video, the result field it fills, the step
// that makes it, in the order they are made.
namespace tapeloom::copies {

// The finished video the copies are made of.
struct Video {
  std::string path;
  std::int64_t length_ms = 0;
  std::vector<Chapter> chapters;  // the agent's steps on its timeline; none when unknown
  std::vector<Cue> cues;          // its captions: what was said and the step under way
  std::string title;              // the scenario's title; "" for none
  std::optional<Rect> console;    // where the agent's console is in it, for crop: console
  // A lossless picture of the captured screen as the capture ended (PNG, the
  // video's size); "" when none was taken.
  std::string final_screen;
};

// What the copies made, as the run's answer carries it: each path is left out
// of the answer when empty, and the numbers with it.
struct Made {
  std::string social_output;
  std::string captions;
  std::string condensed_output;
  std::int64_t condensed_duration_ms = 0;
  std::string condensed_captions;
  std::string gif_output;
  std::int64_t gif_bytes = 0;
  std::string poster_output;
};

// What the copies are made with: one call per kind of file, each writing the
// file it is given and leaving nothing of it on failure or once cancelled()
// turns true, and the removal of an earlier run's file. realMakers() wires in
// FFmpeg and the file system; tests put fakes in their place. Reframe is
// called on a thread of its own, beside the others.
class Makers {
 public:
  virtual ~Makers() = default;
  // The chapters written into the video itself; on any failure the video is
  // left as it was.
  virtual Status AddChapters(const std::string& video, const std::vector<Chapter>& chapters,
                             const std::function<bool()>& cancelled) = 0;
  virtual Status WriteCaptions(const std::string& output, const std::vector<Cue>& cues) = 0;
  // start_ms: where in the video the copy starts; look: the title and
  // captions shown around the console.
  virtual Status Reframe(const std::string& video, const std::string& output,
                         const std::string& format, const std::optional<Rect>& crop,
                         std::int64_t start_ms, const Look& look,
                         const std::function<bool()>& cancelled) = 0;
  // What the screen did over the video (only up to its first change with
  // opening_only).
  virtual tapeloom::Expected<Screens> FindScreens(const std::string& video, std::int64_t length_ms,
                                                  bool opening_only,
                                                  const std::function<bool()>& cancelled) = 0;
  // The condensed copy on its time line, its chapters moved along, and a
  // file made beside it of the same frames.
  virtual tapeloom::Expected<Condensed> Condense(const std::string& video,
                                                 const std::string& output, std::int64_t length_ms,
                                                 const Timeline& keep,
                                                 const std::vector<Chapter>& chapters,
                                                 const std::optional<Beside>& beside,
                                                 const std::function<bool()>& cancelled) = 0;
  virtual tapeloom::Expected<Gif> MakeGif(const Frames& from, const std::string& output,
                                          const GifConfig& limits,
                                          const std::function<bool()>& cancelled) = 0;
  // The poster made of the picture of the final screen or of the video's
  // last frame, cut to the console where known.
  virtual Status MakePoster(PosterFrom kind, const std::string& from,
                            const std::optional<Rect>& console, const std::string& output,
                            const std::function<bool()>& cancelled) = 0;
  virtual Status Remove(const std::string& path) = 0;
};

std::shared_ptr<Makers> realMakers();

// --- the table ---

enum class Kind { Video, Captions, Social, Condensed, CondensedCaptions, Gif, Poster };

struct Job;  // one run's copies while they are made

struct Output {
  Kind kind;
  NameRule name;
  // The result field it fills ("output", the video's own, is the run's).
  std::string_view field;
  std::string Made::*made = nullptr;
  // Whether the scenario asked for it; nothing: made whenever the video is.
  bool (*asked)(const Orders&) = nullptr;
  // Made on a thread of its own, beside the kinds after it.
  bool beside = false;
  // The step that makes it; nothing for the video, which the capture makes.
  void (*make)(Job&, const Output&) = nullptr;

  bool optional() const { return asked != nullptr; }
};

// Every kind, the video first, in the order they are made (and of Kind).
std::span<const Output> outputs();
const Output& outputOf(Kind kind);

// The kind's file beside the video; "" for a kind the video has none of.
std::string nameOf(Kind kind, std::string_view video);

// Makes the copies the scenario asks for (and the captions, whenever there
// are cues), after writing the chapters into the video, which the copies
// then take along. None of it is worth failing the run for: what could not be
// made is said in a progress line, and its field left empty.
Made makeCopies(const Video& video, const Orders& orders, Makers& makers,
                const std::function<void(std::string_view)>& progress,
                const std::function<bool()>& cancelled);

}  // namespace tapeloom::copies
