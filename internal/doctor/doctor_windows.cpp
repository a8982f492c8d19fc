/*
 * Supplies the Windows side of the doctor: the FFmpeg install hint, the agent check and the lists
 * behind Run and runPrograms. Run starts FFmpeg to read its version, while runPrograms only
 * locates it. The order in Run matters, since the tests read its checks by index.
 */
#include "internal/doctor/doctor.h"
#include "internal/ffmpeg/ffmpeg.h"

#include "internal/agent/console.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/process.h"

namespace tapeloom::doctor {

const std::string_view kFFmpegFix =
    "winget install ffmpeg  (or download from https://ffmpeg.org/download.html)";

namespace {

// npm installs the agent as a batch shim, claude.cmd, beside its native
// program: the check passes with the program the run would start.
Check checkAgent() {
  Check c = checkOnPath("claude.exe", "claude", "npm install -g @anthropic-ai/claude-code");
  const auto found = platform::findProgram("claude");
  // The search goes on only when claude.exe is not on PATH and the name claude leads to a batch
  // file; otherwise the plain result stands, with its npm fix on failure.
  if (c.ok || !found || !platform::isBatchFile(*found)) return c;
  if (const auto agent = agent::findAgent()) {
    return Check{.name = "claude", .ok = true, .detail = *agent};
  } else {
    c.detail = agent.error().message();
    c.fix = "install the agent's native program (claude.exe) and put it on PATH";
  }
  return c;
}

}  // namespace

// The flag is ignored: the list is the same with or without a private display.
std::vector<Check> runPrograms(bool) {
  return {
      checkLocated("ffmpeg", "ffmpeg", ffmpeg::Find(), std::string(kFFmpegFix)),
      checkFFprobe(),
      checkAgent(),
  };
}

Report Run() {
  return reportOf({
      checkFFmpeg(),
      checkFFprobe(),
      checkOnPath("powershell.exe", "powershell", "ships with Windows; check PATH"),
      checkOnPath(
          "wt.exe", "windows-terminal",
          "install from https://aka.ms/terminal or winget install Microsoft.WindowsTerminal"),
      checkAgent(),
      checkAgentReady(),
      checkTempDirWritable(),
  });
}

}  // namespace tapeloom::doctor
