#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

// The one place that knows where FFmpeg and ffprobe live.
namespace tapeloom::ffmpeg {

// PATH first, then the newest-named WinGet "Gyan.FFmpeg" package folder under
// LOCALAPPDATA. Nothing is cached: every call searches again.
// When neither has it, the error names the program and kInstallHint.
Result<std::string> findBin(std::string_view name);
Result<std::string> Find();
Result<std::string> FindProbe();

// A file path as FFmpeg and ffprobe must be handed it to take it as that file.
// Both read a leading "-" as an option, and an argument whose first characters
// are URL scheme characters followed by ":" as a protocol (on Windows "X:" is
// a drive instead); such a relative path gets "./" (".\\") in front.
std::string fileArg(std::string_view path);

// The text for FFmpeg's numbered-file pattern: the image writer reads "%" in
// the whole path, so a "%" of the folder is written "%%".
std::string escapePattern(std::string_view text);

// How to install FFmpeg and ffprobe, on this platform.
extern const std::string_view kInstallHint;

// Runs FFmpeg to completion with the arguments; its log goes to tapeloom's
// standard error, nothing reaches standard output.
Status Run(const std::vector<std::string>& args);

}  // namespace tapeloom::ffmpeg
