#include "internal/actor/screen/desktop.h"
#include "internal/doctor/doctor.h"
#include "internal/platform/env.h"

namespace tapeloom::doctor {
namespace {

// A recording needs an X server that answers: the terminal opens there and
// FFmpeg records it.
Check checkDisplay() {
  Check c{.name = "x-display"};
  const std::string display = platform::lookupEnv("DISPLAY").value_or("");
  if (display.empty()) {
    c.detail = "DISPLAY is not set";
    c.fix =
        "run in an X session, or start one: apt-get install xvfb; Xvfb :99 & export DISPLAY=:99";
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

}  // namespace

const std::string_view kFFmpegFix = "apt-get install ffmpeg";

Report Run() {
  return reportOf({
      checkFFmpeg(),
      checkOnPath("sh", "sh", "apt-get install dash"),
      checkOnPath("xterm", "xterm", "apt-get install xterm"),
      checkOnPath("claude", "claude", "npm install -g @anthropic-ai/claude-code"),
      checkAgentReady(),
      checkDisplay(),
      checkTempDirWritable(),
  });
}

}  // namespace tapeloom::doctor
