#include "internal/actor/screen/desktop.h"
#include "internal/actor/screen/virtual_display.h"
#include "internal/agent/console.h"
#include "internal/doctor/doctor.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"

namespace tapeloom::doctor {
namespace {

// A recording needs an X server that answers: the terminal opens there and
// FFmpeg records it.
Check checkDisplay() {
  Check c{.name = "x-display"};
  const std::string display = platform::lookupEnv("DISPLAY").value_or("");
  if (display.empty()) {
    // Without a desktop a recording starts a private Xvfb of its own.
    if (const auto xvfb = platform::findProgram(screen::kVirtualDisplayProgram)) {
      c.ok = true;
      c.detail = "DISPLAY is not set; recordings start a private Xvfb (" + *xvfb + ")";
      return c;
    }
    c.detail = "DISPLAY is not set";
    c.fix = "run in an X session, or install Xvfb for private displays: apt-get install xvfb";
    return c;
  }
  if (screen::MonitorRects().empty()) {
    c.detail = "X display " + display + " does not answer";
    c.fix = "check that the X server for DISPLAY=" + display + " is running and lets this user in";
    return c;
  }
  c.ok = true;
  c.detail = display;
  return c;
}

constexpr std::string_view kAgentFix = "npm install -g @anthropic-ai/claude-code";
constexpr std::string_view kFontFix = "apt-get install fontconfig fonts-dejavu-core";

// xterm asks fontconfig for its font by name and takes whatever fontconfig
// offers instead when it is not installed: the recording still works, in
// another face whose width may not suit the layout, hence optional.
Check checkTerminalFont() {
  Check c{.name = "xterm-font", .optional = true};
  const std::string font(agent::kXtermFont);
  const auto fc_match = platform::findProgram("fc-match");
  if (!fc_match) {
    c.detail = "fc-match not found on PATH";
    c.fix = std::string(kFontFix);
    return c;
  }
  const auto out =
      platform::runCollect({.program = *fc_match, .args = {"-f", "%{family}\n%{file}", font}});
  if (!out) {
    c.detail = "fc-match failed: " + out.error().message();
    c.fix = std::string(kFontFix);
    return c;
  }
  // The family may come with its other names: "DejaVu Sans Mono,DejaVu Sans Mono Book".
  const std::string_view families = firstLine(*out);
  const std::string_view file =
      out->size() > families.size() ? std::string_view(*out).substr(families.size() + 1) : "";
  bool found = false;
  for (std::size_t from = 0; from <= families.size();) {
    const std::size_t comma = std::min(families.find(',', from), families.size());
    found = found || families.substr(from, comma - from) == font;
    from = comma + 1;
  }
  if (!found) {
    c.detail = font + " is not installed; xterm would draw with " +
               (families.empty() ? std::string("no font at all") : std::string(families));
    c.fix = std::string(kFontFix);
    return c;
  }
  c.ok = true;
  c.detail = font + " (" + std::string(firstLine(file)) + ")";
  return c;
}

}  // namespace

const std::string_view kFFmpegFix = "apt-get install ffmpeg";

std::vector<Check> runPrograms(bool private_display) {
  std::vector<Check> checks{
      checkLocated("ffmpeg", "ffmpeg", ffmpeg::Find(), std::string(kFFmpegFix)),
      checkFFprobe(),
      checkOnPath("claude", "claude", std::string(kAgentFix)),
      checkOnPath("xterm", "xterm", "apt-get install xterm"),
  };
  if (private_display) {
    checks.push_back(checkOnPath(screen::kVirtualDisplayProgram, "xvfb", "apt-get install xvfb"));
  }
  return checks;
}

Report Run() {
  return reportOf({
      checkFFmpeg(),
      checkFFprobe(),
      checkOnPath("sh", "sh", "apt-get install dash"),
      checkOnPath("xterm", "xterm", "apt-get install xterm"),
      checkTerminalFont(),
      checkOnPath("claude", "claude", std::string(kAgentFix)),
      checkAgentReady(),
      checkDisplay(),
      // Needed only without a desktop, or for a scenario's virtual_display.
      [] {
        Check c = checkOnPath(screen::kVirtualDisplayProgram, "xvfb", "apt-get install xvfb");
        c.optional = true;
        return c;
      }(),
      [] {
        // A private display keeps its cookie there: a run without a desktop
        // cannot start without it.
        Check c = checkTempDirWritable();
        c.optional = !screen::WantsVirtualDisplay(false);
        return c;
      }(),
  });
}

}  // namespace tapeloom::doctor
