#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// the platform's: FFmpeg, PowerShell, Windows Terminal, the agent, its
// onboarding and the temporary folder on Windows; FFmpeg, sh, xterm, the agent,
// its onboarding, the X display and the temporary folder on X11.
Report Run();

// The report of these checks: ok unless a check that is not optional failed.
Report reportOf(std::vector<Check> checks);

// How to install FFmpeg, on this platform.
extern const std::string_view kFFmpegFix;

Check checkFFmpeg();
Check checkOnPath(std::string_view program, std::string name, std::string fix);
Check checkTempDirWritable();
// The agent has been run and signed in once: its ~/.claude.json says
// hasCompletedOnboarding. Without it the agent opens on its welcome screen.
Check checkAgentReady();
std::string_view firstLine(std::string_view text);

}  // namespace tapeloom::doctor
