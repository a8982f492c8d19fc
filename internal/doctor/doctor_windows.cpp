#include "internal/doctor/doctor.h"

namespace tapeloom::doctor {

const std::string_view kFFmpegFix =
    "winget install ffmpeg  (or download from https://ffmpeg.org/download.html)";

Report Run() {
  return reportOf({
      checkFFmpeg(),
      checkOnPath("powershell.exe", "powershell", "ships with Windows; check PATH"),
      checkOnPath(
          "wt.exe", "windows-terminal",
          "install from https://aka.ms/terminal or winget install Microsoft.WindowsTerminal"),
      checkOnPath("claude.exe", "claude", "npm install -g @anthropic-ai/claude-code"),
      checkTempDirWritable(),
  });
}

}  // namespace tapeloom::doctor
