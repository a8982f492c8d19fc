#pragma once

// Real test videos, made with the system's FFmpeg at test time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/process.h"

namespace tapeloom::testing {

inline std::string realTool(const char* name) {
  auto path = platform::findProgram(name);
  return path.value_or("");
}

// Runs the real FFmpeg quietly with the given arguments; true on success.
inline bool makeMedia(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  return platform::runWait({.program = realTool("ffmpeg"), .args = all}).has_value();
}

// ffprobe's answer for one entry of the first video stream.
inline std::string probeEntry(const std::string& video, const std::string& entry) {
  auto out = platform::runCollect(
      {.program = realTool("ffprobe"),
       .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + entry, "-of",
                "default=noprint_wrappers=1:nokey=1", video}});
  std::string s = out.value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace tapeloom::testing
