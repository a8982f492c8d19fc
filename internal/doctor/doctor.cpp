/*
 * Builds the checks that every platform shares and turns a list of them into a verdict and its
 * JSON. A Check starts out failed, and its function sets ok only after the probe has succeeded, so
 * an early return reports a failure without saying so. The platform's Run collects these results
 * and passes them to reportOf, whose Report goes to toJson.
 */
#include "internal/doctor/doctor.h"

#include <nlohmann/json.hpp>

#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace tapeloom::doctor {

// Without a line feed find gives npos and substr clamps it, so the whole text comes back. The
// result points into text and must not outlive it.
std::string_view firstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

Check checkFFmpeg() {
  Check c{.name = "ffmpeg"};
  const auto path = ffmpeg::Find();
  if (!path) {
    c.detail = "ffmpeg not found on PATH";
    c.fix = std::string(kFFmpegFix);
    return c;
  }
  const auto out = platform::runCollect({.program = *path, .args = {"-version"}});
  if (!out) {
    // The fix stays empty, so the JSON has no fix key for an FFmpeg that is there but does not
    // run.
    c.detail = "ffmpeg found but version check failed: " + out.error().message();
    return c;
  }
  c.ok = true;
  c.detail = std::string(firstLine(*out));
  return c;
}

// The name labels the check, while program appears only in the failure message. The error inside
// path is not shown, and a fix is kept only on failure.
Check checkLocated(std::string name, std::string_view program,
                   const tapeloom::Expected<std::string>& path, std::string fix) {
  Check c{.name = std::move(name)};
  if (path) {
    c.ok = true;
    c.detail = *path;
  } else {
    c.detail = std::string(program) + " not found on PATH";
    c.fix = std::move(fix);
  }
  return c;
}

Check checkFFprobe() {
  return checkLocated("ffprobe", "ffprobe", ffmpeg::FindProbe(), std::string(kFFmpegFix));
}

Check checkOnPath(std::string_view program, std::string name, std::string fix) {
  return checkLocated(std::move(name), program, platform::findProgram(program), std::move(fix));
}

Check checkTempDirWritable() {
  // Optional by default; a caller that cannot do without the folder clears the flag on the result.
  Check c{.name = "temp-dir-writable", .optional = true};
  const std::string dir = platform::tempDir();
  const std::string probe = platform::pathJoin({dir, ".tapeloom-write-check"});
  // Anyone may plant a link at this name in a shared temporary folder; writing
  // through it would empty the file it points to.
  if (auto st = platform::writeFileNoFollow(probe, ""); !st) {
    c.detail = "temp dir not writable: " + st.error().message();
    c.fix = "check permissions on " + dir;
    return c;
  }
  (void)platform::removeFile(probe);
  // Only the write decides: a probe file that could not be removed does not fail the check.
  c.ok = true;
  c.detail = dir;
  return c;
}

Check checkAgentReady() {
  Check c{.name = "claude-onboarding"};
  const auto home = platform::homeDir();
  if (!home) {
    c.detail = "no home folder: " + home.error().message();
    c.fix = "set HOME (USERPROFILE on Windows) to the user's home folder";
    return c;
  }
  const std::string config = platform::pathJoin({*home, ".claude.json"});
  // Set before the first read so that all the failures below share it; success clears it again.
  c.fix =
      "run claude once in a terminal and sign in: until then the agent shows its welcome "
      "screen instead of working, and a recording stops there";
  const auto text = platform::readFile(config);
  if (!text) {
    c.detail = config + " cannot be read: " + text.error().message();
    return c;
  }
  nlohmann::json doc;
  // The parser throws on malformed text; caught here, it becomes one failed check and the others
  // still run.
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    c.detail = config + " is not JSON: " + e.what();
    return c;
  }
  const auto done = doc.is_object() ? doc.find("hasCompletedOnboarding") : doc.end();
  // Only the JSON boolean passes: the string "true" has another type and compares unequal. For
  // [true] the first test already decides, so the end iterator is not dereferenced.
  if (!doc.is_object() || done == doc.end() || *done != true) {
    c.detail = config + " does not say hasCompletedOnboarding";
    return c;
  }
  c.ok = true;
  c.fix.clear();
  c.detail = config;
  return c;
}

Report reportOf(std::vector<Check> checks) {
  Report r;
  for (Check& c : checks) {
    // Read the flags before the move on the next line. An empty list leaves the report ok.
    if (!c.ok && !c.optional) r.ok = false;
    r.checks.push_back(std::move(c));
  }
  return r;
}

// Writes r.ok as given and does not work it out again from the checks.
json::Value toJson(const Report& r) {
  json::Array checks;
  for (const Check& c : r.checks) {
    std::vector<json::Member> m{{"name", c.name}, {"ok", c.ok}};
    if (!c.detail.empty()) m.emplace_back("detail", c.detail);
    if (!c.fix.empty()) m.emplace_back("fix", c.fix);
    if (c.optional) m.emplace_back("optional", true);
    checks.push_back(json::Value::record(std::move(m)));
  }
  return json::Value::record({{"ok", r.ok}, {"checks", std::move(checks)}});
}

}  // namespace tapeloom::doctor
