#include "cmd/tapeloom/main.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/agent/batch.h"
#include "internal/agent/progress.h"
#include "internal/agent/run.h"
#include "internal/agent/scenario.h"
#include "internal/doctor/doctor.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/process.h"
#include "internal/platform/stdio.h"
#include "internal/platform/text.h"
#include "internal/verify/verify.h"

namespace tapeloom {

const std::string_view kVersion = TAPELOOM_VERSION;

const std::string_view kUsage =
    "tapeloom \u2014 agent-driven demo recorder\n"
    "\n"
    "usage:\n"
    "  tapeloom agent <scenario.md>          record an agent-driven demo\n"
    "  tapeloom batch [--jobs N] [--shard I/N] <scenario.md | folder>...\n"
    "                                        record many, N at once, shard I of N\n"
    "  tapeloom verify <video>               sample frames + probe metadata\n"
    "  tapeloom verify --frames 8 <video>    override frame count (default 6)\n"
    "  tapeloom verify --out-dir <dir> <v>   override frame dir\n"
    "  tapeloom doctor                       check dependencies\n"
    "  tapeloom version\n"
    "\n"
    "scenarios: markdown files with YAML frontmatter. The body is the prompt\n"
    "sent to Claude Code; the frontmatter declares window layout, deadline,\n"
    "pre/post commands, and Claude flags. See scenarios/ for examples.\n"
    "\n"
    "output:  ok responses go to stdout; progress events go to stderr as\n"
    "         one JSON object per line ({\"event\":\"progress\",\"message\":\"...\"}).";

namespace {

constexpr std::string_view kBadArgs = "bad-args";
constexpr std::string_view kRuntime = "runtime";

void writeLine(std::string line) {
  line += '\n';
  platform::writeStdout(line);
}

// An optional sign and decimal digits only, within the signed 64-bit range.
bool parseDecimal(std::string_view s, std::int64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "1.5,3,10": times in seconds, none below zero.
bool parseSeconds(std::string_view s, std::vector<double>& out) {
  out.clear();
  for (;;) {
    const std::size_t comma = std::min(s.find(','), s.size());
    const std::string_view item = s.substr(0, comma);
    double v = 0;
    const auto [end, ec] =
        std::from_chars(item.data(), item.data() + item.size(), v, std::chars_format::fixed);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() || !(v >= 0) ||
        v > 1e9) {
      return false;
    }
    out.push_back(v);
    if (comma == s.size()) return true;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

void printUsage() {
  std::string text(kUsage);
  text += '\n';
  platform::writeStderr(text);
}

void writeOK(const json::Value& result) {
  writeLine(json::encode(json::Value::map({{"ok", true}, {"result", result}})));
}

void writeError(std::string_view kind, std::string_view message, std::string_view hint) {
  const json::Value error =
      json::Value::map({{"kind", kind}, {"message", message}, {"hint", hint}});
  writeLine(json::encode(json::Value::map({{"ok", false}, {"error", error}})));
}

std::expected<VerifyArgs, ArgError> scanVerifyArgs(std::span<const std::string> args) {
  VerifyArgs out;
  bool havePath = false, haveFrames = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-n" || a == "--frames") {
      if (i + 1 == args.size()) return std::unexpected(ArgError{"--frames requires a value", ""});
      std::int64_t n = 0;
      if (!parseDecimal(args[++i], n) || n < 1) {
        return std::unexpected(ArgError{"--frames must be a positive integer", ""});
      }
      out.frames = n;
      haveFrames = true;
    } else if (a == "--at") {
      if (i + 1 == args.size()) return std::unexpected(ArgError{"--at requires a value", ""});
      if (!parseSeconds(args[++i], out.at)) {
        return std::unexpected(
            ArgError{"--at must be times in seconds, comma-separated, as in 1.5,3,10", ""});
      }
    } else if (a == "--chapters") {
      out.chapters = true;
    } else if (a == "--out-dir") {
      if (i + 1 == args.size()) return std::unexpected(ArgError{"--out-dir requires a value", ""});
      out.out_dir = args[++i];
    } else if (!havePath && !a.empty() && a[0] != '-') {
      out.video = a;
      havePath = true;
    } else if (!a.empty()) {
      out.ignored.push_back(a);
    }
  }
  if (!havePath) {
    return std::unexpected(ArgError{"video path is required",
                                    "usage: tapeloom verify <video> [--frames N] [--out-dir DIR]"});
  }
  // Each picks the frames its own way; taking one over another would answer
  // a question that was not asked.
  const int ways = (haveFrames ? 1 : 0) + (out.at.empty() ? 0 : 1) + (out.chapters ? 1 : 0);
  if (ways > 1) {
    return std::unexpected(
        ArgError{"--frames, --at and --chapters each choose the frames: give one of them", ""});
  }
  return out;
}

std::expected<BatchArgs, ArgError> scanBatchArgs(std::span<const std::string> args,
                                                 std::int64_t max_jobs) {
  static constexpr std::string_view kHint =
      "usage: tapeloom batch [--jobs N] [--shard I/N] <scenario.md | folder>...";
  BatchArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--jobs") {
      if (i + 1 == args.size()) return std::unexpected(ArgError{"--jobs requires a value", ""});
      if (!parseDecimal(args[++i], out.jobs) || out.jobs < 1) {
        return std::unexpected(ArgError{"--jobs must be a positive integer", ""});
      }
      if (max_jobs > 0 && out.jobs > max_jobs) {
        return std::unexpected(ArgError{
            "--jobs " + std::to_string(out.jobs) + ": at most " + std::to_string(max_jobs) +
                " here \u2014 one desktop holds one recording, which would show the "
                "windows of another",
            ""});
      }
    } else if (a == "--shard") {
      if (i + 1 == args.size()) return std::unexpected(ArgError{"--shard requires a value", ""});
      const std::string_view v = args[++i];
      const std::size_t slash = v.find('/');
      if (slash == std::string_view::npos || !parseDecimal(v.substr(0, slash), out.shard_index) ||
          !parseDecimal(v.substr(slash + 1), out.shard_count) || out.shard_count < 1 ||
          out.shard_index < 1 || out.shard_index > out.shard_count) {
        return std::unexpected(
            ArgError{"--shard must be I/N with 1 <= I <= N, as in 2/5: " + text::quote(v),
                     std::string(kHint)});
      }
    } else if (a.starts_with("-") && a != "-") {
      return std::unexpected(ArgError{"unknown option " + text::quote(a), std::string(kHint)});
    } else {
      out.inputs.push_back(a);
    }
  }
  if (out.inputs.empty()) {
    return std::unexpected(ArgError{"a scenario file or folder is required", std::string(kHint)});
  }
  return out;
}

namespace {

// Whatever the work came to, a request to stop from outside is the answer.
bool answeredInterruption() {
  const std::string by = platform::interruptedBy();
  if (by.empty()) return false;
  writeError(kRuntime, platform::interruptionError(by).message(), "");
  return true;
}

}  // namespace

int runAgent(std::span<const std::string> args) {
  if (args.empty()) {
    writeError(kBadArgs, "scenario path is required", "usage: tapeloom agent <scenario.md>");
    return 1;
  }
  auto scenario = agent::Load(args[0]);
  if (!scenario) {
    writeError(kBadArgs, scenario.error().message(), "");
    return 1;
  }
  for (const std::string& a : args.subspan(1)) {
    if (!a.empty()) agent::progress("ignored argument: " + a);
  }
  auto result = agent::Run(*scenario);
  if (answeredInterruption()) return 1;
  if (!result) {
    // A prompt too long to hand to the agent is refused before anything starts,
    // and it is the scenario that must change.
    const bool too_long = result.error().code() == std::errc::argument_list_too_long;
    writeError(too_long ? kBadArgs : kRuntime, result.error().message(), "");
    return 1;
  }
  writeOK(agent::toJson(*result));
  return 0;
}

int runVerify(std::span<const std::string> args) {
  auto parsed = scanVerifyArgs(args);
  if (!parsed) {
    writeError(kBadArgs, parsed.error().message, parsed.error().hint);
    return 1;
  }
  // A mistyped option is passed over, and its value may be taken for the
  // video ("verify --frame 3 v.mp4" verifies "3"): say what was not used.
  for (const std::string& a : parsed->ignored) agent::progress("ignored argument: " + a);
  // ffprobe and FFmpeg are ended at the first request; what they leave behind
  // is not a verification.
  const platform::InterruptWatch watch = platform::onInterrupt(platform::killAllChildren);
  auto result = parsed->chapters      ? verify::RunChapters(parsed->video, parsed->out_dir)
                : !parsed->at.empty() ? verify::RunAt(parsed->video, parsed->at, parsed->out_dir)
                                      : verify::Run(parsed->video, parsed->frames, parsed->out_dir);
  if (answeredInterruption()) return 1;
  if (!result) {
    writeError(kRuntime, "verify failed: " + result.error().message(), "");
    return 1;
  }
  writeOK(verify::toJson(*result));
  return 0;
}

int runBatch(std::span<const std::string> args) {
  auto parsed = scanBatchArgs(args, agent::maxJobs());
  if (!parsed) {
    writeError(kBadArgs, parsed.error().message, parsed.error().hint);
    return 1;
  }
  const std::int64_t jobs = parsed->jobs > 0 ? parsed->jobs : agent::defaultJobs();
  auto all = agent::listScenarios(parsed->inputs);
  if (!all) {
    writeError(kBadArgs, all.error().message(), "");
    return 1;
  }
  const std::vector<std::string> mine =
      agent::shardOf(*all, parsed->shard_index, parsed->shard_count);
  // What cannot load is that run's failure, in its place; what loads must not
  // write where another run writes.
  std::map<std::string, agent::RunAnswer> refused;
  std::vector<std::pair<std::string, agent::Scenario>> loaded;
  for (const std::string& path : mine) {
    auto s = agent::Load(path);
    if (s) {
      loaded.emplace_back(path, std::move(*s));
      continue;
    }
    refused[path] = {
        path,
        json::encode(json::Value::map({{"ok", false},
                                       {"error", json::Value::map({{"kind", kBadArgs},
                                                                   {"message", s.error().message()},
                                                                   {"hint", ""}})}})),
        false};
  }
  if (auto st = agent::checkApart(loaded); !st) {
    writeError(kBadArgs, st.error().message(), "give each scenario its own output and cwd");
    return 1;
  }
  agent::progress("batch: " + std::to_string(mine.size()) + " of " + std::to_string(all->size()) +
                  " scenarios (shard " + std::to_string(parsed->shard_index) + "/" +
                  std::to_string(parsed->shard_count) + "), up to " + std::to_string(jobs) +
                  " at once");
  agent::ChildRuns children(jobs > 1);
  const platform::InterruptWatch watch = platform::onInterrupt([&children] { children.Stop(); });
  const auto runs = agent::recordAll(
      mine, jobs,
      [&](const std::string& scenario, const std::function<void(std::string_view)>& line) {
        if (const auto it = refused.find(scenario); it != refused.end()) return it->second;
        return children.Record(scenario, line);
      },
      [] { return !platform::interruptedBy().empty(); });
  const std::string by = platform::interruptedBy();
  writeLine(agent::batchEnvelope(runs, by));
  const bool all_ok = std::ranges::all_of(runs, [](const agent::RunAnswer& r) { return r.ok; });
  return by.empty() && all_ok ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    printUsage();
    return 1;
  }
  const std::string& command = args[1];
  const std::span<const std::string> rest(args.begin() + 2, args.end());
  if (command == "agent") return runAgent(rest);
  if (command == "verify") return runVerify(rest);
  if (command == "batch") return runBatch(rest);
  if (command == "doctor") {
    const platform::InterruptWatch watch = platform::onInterrupt(platform::killAllChildren);
    const doctor::Report report = doctor::Run();
    if (answeredInterruption()) return 1;
    writeOK(doctor::toJson(report));
    return report.ok ? 0 : 1;
  }
  if (command == "version") {
    writeOK(json::Value::map({{"version", kVersion}}));
    return 0;
  }
  writeError(kBadArgs, "unknown command: " + command,
             "run tapeloom without arguments to see usage");
  return 1;
}

}  // namespace tapeloom
