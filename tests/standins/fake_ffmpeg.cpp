// Stand-in for ffmpeg. It logs its arguments (one per line, then "--") to the
// file named by STANDIN_LOG, answers "-version" with STANDIN_VERSION, waits for
// "q" on standard input when STANDIN_WAIT_Q is set (unless told how many
// frames to take, as the one picture of the screen is), writes every output file
// (or the numbered frames of a "%02d" pattern) and exits with STANDIN_EXIT.
// STANDIN_Q_TIME_FILE receives the time (ms since the epoch) at which "q" came.
// STANDIN_HANG stands for an FFmpeg that hangs (a stuck capture device): it
// reads and ignores its input, "q" included, until it is ended.
// STANDIN_STDERR is written to standard error first, as FFmpeg writes its log.
// An input whose frames carry wall-clock stamps is described as FFmpeg does.
// Raw video to standard output ("-f rawvideo -") comes as five plain frames.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/standins/standin.h"

// libavformat's av_dump_format, at the "info" log level: "Input #N, <format>,
// from '<url>':", then its duration and start. gdigrab and x11grab stamp each
// frame with av_gettime() (the wall clock), as does -use_wallclock_as_timestamps
// 1 for any input, so the start is the wall-clock time of the first frame,
// written "%d.%06d". Other inputs are not described: no test reads them.
void describeInputs(const std::vector<std::string>& args) {
  std::string format;
  bool wallclock = false, quiet = false;
  int n = 0;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string& v = args[i + 1];
    if (a == "-v" || a == "-loglevel") quiet = v != "info" && v != "verbose" && v != "debug";
    if (a == "-f") format = v;
    if (a == "-use_wallclock_as_timestamps") wallclock = v == "1";
    if (a != "-i") continue;
    if (!quiet && (wallclock || format == "gdigrab" || format == "x11grab")) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      std::fprintf(stderr,
                   "Input #%d, %s, from '%s':\n  Duration: N/A, start: %lld.%06lld, bitrate: N/A\n",
                   n, format.c_str(), v.c_str(), static_cast<long long>(us / 1000000),
                   static_cast<long long>(us % 1000000));
    }
    ++n;
    format.clear();
    wallclock = false;
  }
}

int standinMain(const std::vector<std::string>& args) {
  const std::string log = envOr("STANDIN_LOG", "");
  std::string record;
  for (std::size_t i = 1; i < args.size(); ++i) record += args[i] + "\n";
  appendToFile(log, record + "--\n");
  const int status = std::atoi(envOr("STANDIN_EXIT", "0").c_str());

  // FFmpeg describes the inputs it opened before it says what went wrong.
  describeInputs(args);
  const std::string err_text = envOr("STANDIN_STDERR", "");
  std::fwrite(err_text.data(), 1, err_text.size(), stderr);
  std::fflush(stderr);
  if (!envOr("STANDIN_HANG", "").empty()) {
    while (std::getchar() != EOF) {
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (args.size() == 2 && args[1] == "-version") {
    const std::string text = envOr("STANDIN_VERSION", "ffmpeg version stand-in\nbuilt for tests\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    return status;
  }
  // An FFmpeg told how many frames to take ends after them, "q" or not.
  const bool counted = std::find(args.begin(), args.end(), "-frames:v") != args.end();
  if (!envOr("STANDIN_WAIT_Q", "").empty() && !counted) {
    int c;
    while ((c = std::getchar()) != EOF && c != 'q') {
    }
    appendToFile(log, c == 'q' ? "got q\n" : "got eof\n");
    // For the latency measurement: when the request to stop arrived.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    appendToFile(envOr("STANDIN_Q_TIME_FILE", ""), std::to_string(ms.count()) + "\n");
  }
  if (status != 0 || args.size() < 2) return status;

  // FFmpeg's command line is [global options] {[input options] -i input}...
  // {[output options] output}...: every argument that is neither an option nor
  // an option's value names an output. These options take no value; every
  // other one takes exactly one.
  static const std::vector<std::string> kFlags = {
      "-y", "-n", "-hide_banner", "-nostdin", "-stats", "-nostats", "-an", "-vn", "-sn", "-dn"};
  std::vector<std::string> outputs;
  long frames = 1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      if (std::find(kFlags.begin(), kFlags.end(), a) != kFlags.end()) continue;
      if (a == "-frames:v" && i + 1 < args.size()) frames = std::atol(args[i + 1].c_str());
      ++i;  // its value
      continue;
    }
    if (a == "-") continue;  // standard output
    // As FFmpeg's file protocol, which takes the rest as the path.
    outputs.push_back(a.starts_with("file:") ? a.substr(5) : a);
  }
  // The rawvideo muxer writes each frame's pixels packed, without any header;
  // "-" is the pipe protocol's standard output. The frames are the size the
  // filter graph's last scale gives, in rgb24, and of the terminal's
  // background: a screen on which nothing changes.
  if (std::find(args.begin(), args.end(), "rawvideo") != args.end() &&
      std::find(args.begin(), args.end(), "-") != args.end()) {
    long w = 0, h = 0;
    for (const std::string& a : args) {
      if (const auto at = a.rfind("scale="); at != std::string::npos) {
        std::sscanf(a.c_str() + at, "scale=%ld:%ld", &w, &h);
      }
    }
    const std::string frame(static_cast<std::size_t>(std::max(0L, w * h * 3)), '\x1e');
    for (int n = 0; n < 5 && !frame.empty(); ++n)
      std::fwrite(frame.data(), 1, frame.size(), stdout);
    std::fflush(stdout);
  }
  for (const std::string& out : outputs) {
    if (const auto pct = out.find("%02d"); pct != std::string::npos) {
      long count = frames;
      const long written = std::atol(envOr("STANDIN_FRAMES", "-1").c_str());
      if (written >= 0) count = written;
      for (long n = 1; n <= count; ++n) {
        char num[16];
        std::snprintf(num, sizeof num, "%02ld", n);
        appendToFile(out.substr(0, pct) + num + out.substr(pct + 4), "png", "wb");
      }
    } else {
      appendToFile(out, "stand-in video", "wb");
    }
  }
  return status;
}
