#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tapeloom::verify {

// A video's metadata, in the order of its JSON members.
struct Probe {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double fps = 0;
  double duration_s = 0;
  std::int64_t frame_count = 0;
  std::string codec;
};

// A frame taken at a time that was asked for: a time given, or the end of a
// chapter.
struct Sample {
  double t_s = 0;
  std::string frame;
  std::string chapter;      // the chapter's title
  bool in_chapter = false;  // sampled for a chapter: "chapter" is written
};

struct Result {
  std::string video;  // as passed in
  std::string out_dir;
  std::vector<std::string> frames;  // JSON null when empty
  Probe probe;
  std::vector<Sample> samples;  // with RunAt and RunChapters: "samples", in the order asked
};

json::Value toJson(const Result& r);

// Probes the video and samples frames evenly over its length as PNG files.
// frames <= 0 means 6; an empty out_dir means "<video without extension>-verify".
tapeloom::Expected<Result> Run(const std::string& video, std::int64_t frames,
                               const std::string& out_dir);

// The frame on screen at each of the times (seconds), in that order; a time
// past the video's end is an error.
tapeloom::Expected<Result> RunAt(const std::string& video, const std::vector<double>& seconds,
                                 const std::string& out_dir);

// One frame at the end of each of the video's chapters: the screen as it
// settled before the next step. A video without chapters is an error.
tapeloom::Expected<Result> RunChapters(const std::string& video, const std::string& out_dir);

// The two ways Run samples n frames into dir, as frame_01.png, frame_02.png
// and on (frame_100.png past 99), picking the same frames: one seek per frame,
// which needs the probe's duration and fails when a seek finds no frame, and
// one pass through the whole video, which works on anything FFmpeg decodes.
Status sampleBySeeking(const std::string& video, const Probe& probe, std::int64_t n,
                       const std::string& dir);
Status sampleByFullPass(const std::string& video, const Probe& probe, std::int64_t n,
                        const std::string& dir);

tapeloom::Expected<Probe> probeVideo(const std::string& video);

// ffprobe's frame rate ("30000/1001", "25"); 0 for anything unreadable.
double parseRate(std::string_view rate);

}  // namespace tapeloom::verify
