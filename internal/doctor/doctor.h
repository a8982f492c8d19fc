#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

// Checks that the outside programs a recording needs are there.
namespace tapeloom::doctor {

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;     // left out of the JSON when empty
  std::string fix;        // left out of the JSON when empty
  bool optional = false;  // left out of the JSON when false
};

struct Report {
  bool ok = true;  // every check that is not optional passed
  std::vector<Check> checks;
};

json::Value toJson(const Report& r);

// Always all checks, in a fixed order; never fails as a whole. The checks are
// the platform's: FFmpeg, ffprobe, PowerShell, Windows Terminal, the agent, its
// onboarding and the temporary folder on Windows; FFmpeg, ffprobe, sh, xterm,
// xterm's font, the agent, its onboarding, the X display and the temporary
// folder on X11.
Report Run();

// The outside programs a recording starts, each located (none is run): FFmpeg
// and ffprobe, the agent and its terminal, and the private display's server
// when the run makes one. The checks of Run by the same names.
std::vector<Check> runPrograms(bool private_display);

// The report of these checks: ok unless a check that is not optional failed.
Report reportOf(std::vector<Check> checks);

// How to install FFmpeg, on this platform.
extern const std::string_view kFFmpegFix;

Check checkFFmpeg();
// ffprobe, which tells whether the finished video plays.
Check checkFFprobe();
Check checkOnPath(std::string_view program, std::string name, std::string fix);
// A program found by other means than the PATH search alone: its path, or
// "<program> not found on PATH" and the fix.
Check checkLocated(std::string name, std::string_view program,
                   const tapeloom::Expected<std::string>& path, std::string fix);
Check checkTempDirWritable();
// The agent has been run and signed in once: its ~/.claude.json says
// hasCompletedOnboarding. Without it the agent opens on its welcome screen.
Check checkAgentReady();
std::string_view firstLine(std::string_view text);

}  // namespace tapeloom::doctor
