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

struct Result {
  std::string video;  // as passed in
  std::string out_dir;
  std::vector<std::string> frames;  // JSON null when empty
  Probe probe;
};

json::Value toJson(const Result& r);

// Probes the video and samples frames evenly over its length as PNG files.
// frames <= 0 means 6; an empty out_dir means "<video without extension>-verify".
tapeloom::Result<Result> Run(const std::string& video, std::int64_t frames,
                             const std::string& out_dir);

// The two ways Run samples n frames into dir, as frame_01.png, frame_02.png
// and on (frame_100.png past 99), picking the same frames: one seek per frame,
// which needs the probe's duration and fails when a seek finds no frame, and
// one pass through the whole video, which works on anything FFmpeg decodes.
Status sampleBySeeking(const std::string& video, const Probe& probe, std::int64_t n,
                       const std::string& dir);
Status sampleByFullPass(const std::string& video, const Probe& probe, std::int64_t n,
                        const std::string& dir);

tapeloom::Result<Probe> probeVideo(const std::string& video);

// ffprobe's frame rate ("30000/1001", "25"); 0 for anything unreadable.
double parseRate(std::string_view rate);

}  // namespace tapeloom::verify
