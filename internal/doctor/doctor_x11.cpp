#include "internal/actor/screen/desktop.h"
#include "internal/actor/screen/virtual_display.h"
#include "internal/doctor/doctor.h"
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
