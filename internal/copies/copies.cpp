#include "internal/copies/copies.h"

#include <array>
#include <cmath>
#include <thread>

#include "internal/ffmpeg/ffmpeg.h"

namespace tapeloom::copies {

struct Job {
  const Video& video;
  const Orders& orders;
  Makers& makers;
  const std::function<void(std::string_view)>& progress;
  const std::function<bool()>& cancelled;
  // Each field is written by its own kind's step alone, so the step on a
  // thread of its own shares none with the others.
  Made made;
  // Where the copies start, on the video's time line: the first screen the
  // agent draws (the video's start when that is not known). The video itself
  // keeps the empty terminal before it.
  std::int64_t opening_ms = 0;
  // What the screen did, once looked at.
  std::optional<Screens> screens;
  // The condensed copy once it is made: its captions and the GIF are made of it.
  std::optional<Condensed> condensed;
  // The GIF's first try was made beside it.
  bool gif_tried = false;
};

namespace {

std::string nameFor(const Job& job, const Output& o) {
  return besideVideo(job.video.path, o.name);
}

// The chapters go into the video before any copy is made of it: the copies
// take them along.
void chaptersIntoVideo(Job& job) {
  const std::vector<Chapter>& chapters = job.video.chapters;
  if (chapters.empty()) return;
  if (auto st = job.makers.AddChapters(job.video.path, chapters, job.cancelled); !st) {
    job.progress("chapters not written: " + st.error().message() +
                 " (the video is kept as recorded)");
  } else {
    job.progress("chapters: " + std::to_string(chapters.size()) + " written into " +
                 job.video.path);
  }
}

void writeCaptions(Job& job, const Output& o, const std::vector<Cue>& cues) {
  const std::string out = nameFor(job, o);
  if (out.empty()) return;
  // Captions of an earlier recording would not fit this one.
  (void)job.makers.Remove(out);
  if (cues.empty()) return;
  if (auto st = job.makers.WriteCaptions(out, cues); !st) {
    job.progress("captions not written: " + out + ": " + st.error().message());
    return;
  }
  job.made.*o.made = out;
}

void captions(Job& job, const Output& o) {
  writeCaptions(job, o, job.video.cues);
}

void social(Job& job, const Output& o) {
  const SocialConfig& c = *job.orders.social;
  job.progress("social reframe: format=" + c.format);
  const std::optional<Rect> console = c.crop_console ? job.video.console : std::nullopt;
  if (c.crop_console && !console) {
    job.progress("social crop: console needs a \"@console\" rule \u2014 the whole screen is used");
  }
  const std::string out = nameFor(job, o);
  if (auto st =
          job.makers.Reframe(job.video.path, out, c.format, c.crop_console ? console : c.crop,
                             job.opening_ms, {job.video.title, job.video.cues}, job.cancelled);
      !st) {
    job.progress("social reframe failed: " + st.error().message());
    return;
  }
  job.progress("social output: " + out);
  job.made.*o.made = out;
}

double lengthS(const Job& job) {
  return static_cast<double>(job.video.length_ms) / 1000;
}

// The opening alone, looked for before the social copy starts beside the
// others: reading only up to the first change takes a moment.
void findOpening(Job& job) {
  auto s = job.makers.FindScreens(job.video.path, job.video.length_ms, true, job.cancelled);
  if (!s) {
    job.progress("copies start with the video: " + s.error().message());
    return;
  }
  job.opening_ms = std::llround(openingOf(*s, lengthS(job), job.video.chapters) * 1000);
}

// What the screen did over the whole video, looked at once for every copy.
tapeloom::Expected<Screens> screensOf(Job& job) {
  if (!job.screens) {
    auto s = job.makers.FindScreens(job.video.path, job.video.length_ms, false, job.cancelled);
    if (!s) return std::unexpected(std::move(s.error()));
    job.screens = std::move(*s);
  }
  return *job.screens;
}

void condensed(Job& job, const Output& o) {
  const std::int64_t max_idle_ms = job.orders.condense->max_idle_ms;
  job.progress("condensed copy: still stretches cut to " + std::to_string(max_idle_ms) + " ms");
  const std::string out = nameFor(job, o);
  auto screens = screensOf(job);
  if (!screens) {
    job.progress("condensed copy failed: " + screens.error().message());
    return;
  }
  const Timeline keep = timelineFor(*screens, lengthS(job), static_cast<double>(max_idle_ms) / 1000,
                                    job.video.chapters);
  // The GIF is of the same frames: its first try is made in the same pass,
  // which reads the video once for both.
  const std::optional<Beside> gif =
      job.orders.gif ? std::optional(gifBeside(job.video.console, nameOf(Kind::Gif, job.video.path),
                                               *job.orders.gif))
                     : std::nullopt;
  auto c = job.makers.Condense(job.video.path, out, job.video.length_ms, keep, job.video.chapters,
                               gif, job.cancelled);
  if (!c) {
    job.progress("condensed copy failed: " + c.error().message());
    return;
  }
  job.made.*o.made = out;
  job.made.condensed_duration_ms = c->duration_ms;
  job.progress("condensed output: " + out + " (" + std::to_string(c->duration_ms) + " ms of " +
               std::to_string(job.video.length_ms) + ")");
  job.condensed = std::move(*c);
  job.gif_tried = gif.has_value();
}

// Only the condensed copy that was made has captions; an earlier run's go in
// any case.
void condensedCaptions(Job& job, const Output& o) {
  writeCaptions(job, o,
                job.condensed
                    ? condensedCues(job.condensed->timeline, job.video.length_ms, job.video.cues)
                    : std::vector<Cue>());
}

// The condensed copy's time line; without one, a time line of the GIF's own
// that cuts no still.
tapeloom::Expected<Timeline> gifTimeline(Job& job) {
  if (job.condensed) return job.condensed->timeline;
  auto screens = screensOf(job);
  if (!screens) return std::unexpected(std::move(screens.error()));
  return timelineFor(*screens, lengthS(job), std::nullopt, job.video.chapters);
}

void gif(Job& job, const Output& o) {
  const std::string out = nameFor(job, o);
  auto keep = gifTimeline(job);
  if (!keep) {
    job.progress("gif failed: " + keep.error().message());
    return;
  }
  auto g = job.makers.MakeGif({job.video.path, *keep, job.video.console, job.gif_tried}, out,
                              *job.orders.gif, job.cancelled);
  if (!g) {
    job.progress("gif failed: " + g.error().message());
    return;
  }
  job.made.*o.made = out;
  job.made.gif_bytes = g->bytes;
  job.progress("gif output: " + out + " (" + std::to_string(g->bytes) + " bytes, " +
               std::to_string(g->width) + " px, " + std::to_string(g->fps) + " fps)");
}

// The picture of the final screen is the poster's source: lossless, and taken
// after the tail, where the video's last frame is compressed. The video stands
// in for it when the run could not take one, or it would not make a poster.
void poster(Job& job, const Output& o) {
  const std::string out = nameFor(job, o);
  const Video& v = job.video;
  if (v.final_screen.empty()) {
    job.progress("poster: no picture of the final screen \u2014 made of the video's last frame");
  } else if (auto st = job.makers.MakePoster(PosterFrom::FinalScreen, v.final_screen, v.console,
                                             out, job.cancelled);
             st) {
    job.made.*o.made = out;
    return;
  } else {
    job.progress("poster: the picture of the final screen did not make one (" +
                 st.error().message() + ") \u2014 made of the video's last frame");
  }
  if (auto st = job.makers.MakePoster(PosterFrom::LastFrame, v.path, v.console, out, job.cancelled);
      !st) {
    job.progress("poster failed: " + st.error().message());
    return;
  }
  job.made.*o.made = out;
}

const std::array<Output, 7> kOutputs = {{
    {.kind = Kind::Video, .name = {}, .field = "output"},
    {.kind = Kind::Captions,
     .name = {.extension = ".vtt", .none_for_same_extension = true},
     .field = "captions",
     .made = &Made::captions,
     .make = captions},
    // One FFmpeg filter graph keeps one core busy, and a machine has two at
    // least: the social copy is made beside the others.
    {.kind = Kind::Social,
     .name = {.suffix = "-social"},
     .field = "social_output",
     .made = &Made::social_output,
     .asked = [](const Orders& o) { return o.social && !o.social->format.empty(); },
     .beside = true,
     .make = social},
    {.kind = Kind::Condensed,
     .name = {.suffix = "-condensed"},
     .field = "condensed_output",
     .made = &Made::condensed_output,
     .asked = [](const Orders& o) { return o.condense.has_value(); },
     .make = condensed},
    // After the condensed copy: its captions and the GIF are made of it.
    {.kind = Kind::CondensedCaptions,
     .name = {.suffix = "-condensed", .extension = ".vtt", .none_for_same_extension = true},
     .field = "condensed_captions",
     .made = &Made::condensed_captions,
     .asked = [](const Orders& o) { return o.condense.has_value(); },
     .make = condensedCaptions},
    {.kind = Kind::Gif,
     .name = {.extension = ".gif"},
     .field = "gif_output",
     .made = &Made::gif_output,
     .asked = [](const Orders& o) { return o.gif.has_value(); },
     .make = gif},
    {.kind = Kind::Poster,
     .name = {.suffix = "-poster", .extension = ".png"},
     .field = "poster_output",
     .made = &Made::poster_output,
     .asked = [](const Orders& o) { return o.poster; },
     .make = poster},
}};

}  // namespace

std::span<const Output> outputs() {
  return kOutputs;
}

const Output& outputOf(Kind kind) {
  return kOutputs[static_cast<std::size_t>(kind)];
}

std::string nameOf(Kind kind, std::string_view video) {
  return besideVideo(video, outputOf(kind).name);
}

Made makeCopies(const Video& video, const Orders& orders, Makers& makers,
                const std::function<void(std::string_view)>& progress,
                const std::function<bool()>& cancelled) {
  Job job{video, orders, makers, progress, cancelled};
  chaptersIntoVideo(job);
  if (outputOf(Kind::Social).asked(orders)) findOpening(job);
  {
    std::vector<std::jthread> beside;
    // The copy made beside is the one people wait for (the shorts copy to
    // post); on a busy machine the others would take half its processors.
    std::optional<ffmpeg::LowerPriority> behind;
    for (const Output& o : kOutputs) {
      if (!o.make || (o.optional() && !o.asked(orders))) continue;
      if (o.beside) {
        beside.emplace_back([&job, &o] { o.make(job, o); });
        behind.emplace();
      } else {
        o.make(job, o);
      }
    }
  }
  return std::move(job.made);
}

}  // namespace tapeloom::copies
