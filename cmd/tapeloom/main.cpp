#include "cmd/tapeloom/main.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/agent/batch.h"
#include "internal/agent/progress.h"
#include "internal/agent/run.h"
#include "internal/agent/scenario.h"
#include "internal/doctor/doctor.h"
#include "internal/platform/envelope.h"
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
    "  tapeloom verify --at 1.5,3,10 <v>     the frames on screen at these seconds\n"
    "  tapeloom verify --chapters <v>        one frame at the end of each chapter\n"
    "  tapeloom doctor                       check dependencies\n"
    "  tapeloom version | --version\n"
    "  tapeloom help [<command>]             this text, or one command's\n"
    "\n"
    "scenarios: markdown files with YAML frontmatter. The body is the prompt\n"
    "sent to Claude Code; the frontmatter declares window layout, deadline,\n"
    "pre/post commands, and Claude flags. See scenarios/ for examples.\n"
    "\n"
    "output:  ok responses go to stdout; progress events go to stderr as\n"
    "         one JSON object per line ({\"event\":\"progress\",\"message\":\"...\"}).";

namespace {

using envelope::kBadArgs;
using envelope::kRuntime;

// The first line of each is the hint of that command's refusals.
constexpr std::string_view kAgentUsage =
    "usage: tapeloom agent [--no-sign-in-check] <scenario.md>\n"
    "\n"
    "Records the agent working on the scenario's prompt; the scenario's frontmatter\n"
    "says where the video goes and how the run is set up.\n"
    "  --no-sign-in-check   start the agent although doctor's claude-onboarding check\n"
    "                       fails (it signs in another way: an API key, a proxy)\n"
    "Its keys (a key tapeloom\n"
    "does not know is named in a progress line and ignored):\n"
    "  output           the video file (required); its extension names the container\n"
    "  deadline_sec     seconds to wait for the agent from the capture's start (600)\n"
    "  permission_mode  the agent's --permission-mode (dontAsk)\n"
    "  allowed_tools    the tools the agent may use: [Bash, Write]\n"
    "  mcp_config       an MCP server configuration file for the agent\n"
    "  pre              commands before the agent starts: sh -c (Windows: PowerShell)\n"
    "  post             commands after the capture, however the run ends\n"
    "  window_layout    windows to place: [{match, x, y, w, h}]; @console: the agent\n"
    "  tail_ms          milliseconds recorded after the end (1500)\n"
    "  model            the agent's --model\n"
    "  output_idx       the monitor to record: 0 the primary, 1 and up the others\n"
    "  capture_rect     only this region of the monitor: {x, y, w, h}\n"
    "  use_gdigrab      Windows: GDI grabbing instead of desktop duplication\n"
    "  cwd              the agent's working folder (a default one of tapeloom's)\n"
    "  social           a 1080x1920 copy: {format: shorts, crop: {x, y, w, h}}\n"
    "  title            text at the top of the social copy\n"
    "  virtual_display  Linux: record on a private Xvfb of this size: {w, h}\n"
    "  completion       how the run knows the agent is done: prompt (default) or hook\n"
    "  typed_prompt     type the prompt into the agent's input as a person would\n"
    "  show_pointer     the mouse pointer in the video (Linux: false; Windows: true)\n"
    "  terminal         the agent's terminal: {font_size, theme, columns, rows}\n"
    "  verbose          the agent shows each tool call with its output (true)\n"
    "  hide_account     the agent's header leaves out the account's e-mail (true)\n"
    "  condense         a copy with still stretches cut: {max_idle_ms}\n"
    "  gif              a GIF copy: {width, fps, max_bytes}\n"
    "  poster           a PNG of the final screen beside the video (false)\n"
    "Paths are taken from the folder tapeloom runs in. Each key in full: the README's\n"
    "\"Scenario files\", man tapeloom; the answer: docs/reference.md (Debian:\n"
    "/usr/share/doc/tapeloom/docs/reference.md).\n";
constexpr std::string_view kBatchUsage =
    "usage: tapeloom batch [--jobs N] [--shard I/N] [--no-sign-in-check] <scenario.md | "
    "folder>...\n"
    "\n"
    "Records many scenarios, each by a tapeloom agent of its own; a folder gives\n"
    "the .md files in it.\n"
    "  --jobs N      up to N recordings at once\n"
    "  --shard I/N   only shard I of N of the scenarios, to share them between machines\n"
    "  --no-sign-in-check   each run as agent --no-sign-in-check\n";
constexpr std::string_view kVerifyUsage =
    "usage: tapeloom verify <video> [--frames N | --at T1,T2,... | --chapters] [--out-dir DIR]\n"
    "\n"
    "Probes the video's metadata and writes frames of it as PNG files.\n"
    "  --frames N, -n N   N frames spread over the video (default 6)\n"
    "  --at T1,T2,...     the frames on screen at these seconds\n"
    "  --chapters         one frame at the end of each chapter\n"
    "  --out-dir DIR      where the frames go (default: <video without extension>-verify)\n";
constexpr std::string_view kDoctorUsage =
    "usage: tapeloom doctor\n"
    "\n"
    "Checks the programs and settings a recording needs, each with a fix when it fails;\n"
    "ok is false and the exit status 1 when a check that is not optional fails.\n";
constexpr std::string_view kVersionUsage =
    "usage: tapeloom version\n"
    "\n"
    "Answers the version of this tapeloom.\n";

std::string_view hintOf(std::string_view usage) {
  return usage.substr(0, usage.find('\n'));
}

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

bool asksHelp(std::span<const std::string> args,
              std::initializer_list<std::string_view> value_options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
    if (std::ranges::find(value_options, args[i]) != value_options.end()) ++i;
  }
  return false;
}

std::expected<std::vector<std::string>, ArgError> scanWords(std::span<const std::string> args,
                                                            std::size_t max_words,
                                                            std::string_view hint) {
  std::vector<std::string> words;
  for (const std::string& a : args) {
    // An empty word is what an unset shell variable leaves; it names nothing.
    if (a.empty()) continue;
    if (a.starts_with('-') && a != "-") {
      return std::unexpected(ArgError{"unknown option " + text::quote(a), std::string(hint)});
    }
    if (words.size() == max_words) {
      return std::unexpected(ArgError{"unexpected argument " + text::quote(a), std::string(hint)});
    }
    words.push_back(a);
  }
  return words;
}

void printUsage() {
  std::string text(kUsage);
  text += '\n';
  platform::writeStderr(text);
}

void writeOK(const json::Value& result) {
  writeLine(envelope::success(result));
}

void writeError(std::string_view kind, std::string_view message, std::string_view hint) {
  writeLine(envelope::failure({kind, message, hint}));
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
    } else if (a.empty()) {
      // An empty word is what an unset shell variable leaves; it names nothing.
    } else if (a[0] == '-') {
      return std::unexpected(
          ArgError{"unknown option " + text::quote(a), std::string(hintOf(kVerifyUsage))});
    } else if (havePath) {
      return std::unexpected(
          ArgError{"unexpected argument " + text::quote(a), std::string(hintOf(kVerifyUsage))});
    } else {
      out.video = a;
      havePath = true;
    }
  }
  if (!havePath) {
    return std::unexpected(ArgError{"video path is required", std::string(hintOf(kVerifyUsage))});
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
  const std::string_view kHint = hintOf(kBatchUsage);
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

namespace {

// The run's checks of the machine are doctor's own, so that a run refuses
// exactly what doctor reports.
class DoctorReadiness : public agent::Readiness {
 public:
  std::vector<Need> Programs(bool private_display) override {
    std::vector<Need> needs;
    for (doctor::Check& c : doctor::runPrograms(private_display)) needs.push_back(need(c));
    return needs;
  }
  Need SignedIn() override { return need(doctor::checkAgentReady()); }

 private:
  static Need need(doctor::Check c) {
    return {std::move(c.name), c.ok, std::move(c.detail), std::move(c.fix)};
  }
};

}  // namespace

int runAgent(std::span<const std::string> given) {
  std::vector<std::string> args(given.begin(), given.end());
  const auto no_sign_in_check = std::erase(args, "--no-sign-in-check") > 0;
  const auto words = scanWords(args, 1, hintOf(kAgentUsage));
  if (!words) {
    writeError(kBadArgs, words.error().message, words.error().hint);
    return 1;
  }
  if (words->empty()) {
    writeError(kBadArgs, "scenario path is required", hintOf(kAgentUsage));
    return 1;
  }
  auto scenario = agent::Load(words->front(), agent::progress);
  if (!scenario) {
    writeError(kBadArgs, scenario.error().message(), "");
    return 1;
  }
  agent::RunEnv env = agent::realRunEnv(std::make_shared<DoctorReadiness>());
  env.check_sign_in = !no_sign_in_check;
  auto result = agent::Run(*scenario, env);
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

int runBatch(std::span<const std::string> given) {
  std::vector<std::string> args(given.begin(), given.end());
  // Each run checks the agent's sign-in itself; a batch that may not check it
  // must tell every run so.
  const auto no_sign_in_check = std::erase(args, "--no-sign-in-check") > 0;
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
    std::vector<std::string> notes;
    auto s = agent::loadScenario(path, [&](std::string_view n) { notes.emplace_back(n); });
    if (s) {
      // Its own run loads it again and tells them in its progress.
      loaded.emplace_back(path, std::move(*s));
      continue;
    }
    for (const std::string& n : notes) platform::writeStderr(agent::tagProgress(n, path));
    refused[path] = {path, envelope::failure({kBadArgs, s.error().message(), ""}), false};
  }
  if (auto st = agent::checkApart(loaded); !st) {
    writeError(kBadArgs, st.error().message(), "give each scenario its own output and cwd");
    return 1;
  }
  agent::progress("batch: " + std::to_string(mine.size()) + " of " + std::to_string(all->size()) +
                  " scenarios (shard " + std::to_string(parsed->shard_index) + "/" +
                  std::to_string(parsed->shard_count) + "), up to " + std::to_string(jobs) +
                  " at once");
  agent::ChildRuns children(jobs > 1, no_sign_in_check);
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

namespace {

// The help a reader asked for goes to standard output: it is the answer, not
// a command's, so no envelope.
int showHelp(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('\n')) out += '\n';
  platform::writeStdout(out);
  return 0;
}

bool isHelpWord(std::string_view w) {
  return w == "help" || w == "--help" || w == "-h";
}

// A report with a failed check is a failure of the command, so that the
// envelope, the exit status and the report agree; the report stays in result.
int runDoctor(std::span<const std::string> args) {
  if (const auto words = scanWords(args, 0, hintOf(kDoctorUsage)); !words) {
    writeError(kBadArgs, words.error().message, words.error().hint);
    return 1;
  }
  const platform::InterruptWatch watch = platform::onInterrupt(platform::killAllChildren);
  const doctor::Report report = doctor::Run();
  if (answeredInterruption()) return 1;
  if (report.ok) {
    writeOK(doctor::toJson(report));
    return 0;
  }
  std::string names, fixes;
  std::size_t failed = 0;
  for (const doctor::Check& c : report.checks) {
    if (c.ok || c.optional) continue;
    ++failed;
    names += (names.empty() ? "" : ", ") + c.name;
    if (!c.fix.empty()) fixes += (fixes.empty() ? "" : "; ") + c.name + ": " + c.fix;
  }
  const std::string message = "doctor: " + std::to_string(failed) +
                              (failed == 1 ? " check failed: " : " checks failed: ") + names;
  const std::string hint =
      fixes.empty() ? std::string("result.checks tells what each check found") : fixes;
  writeLine(envelope::failure({kRuntime, message, hint}, doctor::toJson(report)));
  return 1;
}

int runVersion(std::span<const std::string> args) {
  if (const auto words = scanWords(args, 0, hintOf(kVersionUsage)); !words) {
    writeError(kBadArgs, words.error().message, words.error().hint);
    return 1;
  }
  writeOK(json::Value::map({{"version", kVersion}}));
  return 0;
}

int unknownCommand(std::string_view command) {
  writeError(kBadArgs, "unknown command: " + std::string(command),
             "run tapeloom --help to see usage");
  return 1;
}

struct Command {
  std::string_view name;
  std::string_view usage;
  // Options followed by a value, which may look like --help (verify --out-dir -h).
  std::initializer_list<std::string_view> value_options;
  int (*run)(std::span<const std::string>);
};

const Command kCommands[] = {
    {"agent", kAgentUsage, {}, runAgent},
    {"batch", kBatchUsage, {"--jobs", "--shard"}, runBatch},
    {"verify", kVerifyUsage, {"--frames", "-n", "--at", "--out-dir"}, runVerify},
    {"doctor", kDoctorUsage, {}, runDoctor},
    {"version", kVersionUsage, {}, runVersion},
};

const Command* findCommand(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace

std::string_view commandUsage(std::string_view command) {
  const Command* c = findCommand(command);
  return c ? c->usage : std::string_view();
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    printUsage();
    return 1;
  }
  // --version is what other programs answer to; it gets the same envelope.
  const std::string& word = args[1] == "--version" ? std::string("version") : args[1];
  const std::span<const std::string> rest(args.begin() + 2, args.end());
  if (isHelpWord(word)) {
    // "help verify" (or "--help verify") asks for one command's usage.
    std::string_view usage = kUsage;
    if (!rest.empty() && !isHelpWord(rest[0])) {
      usage = commandUsage(rest[0]);
      if (usage.empty()) return unknownCommand(rest[0]);
    }
    if (rest.size() > 1) {
      writeError(kBadArgs, "unexpected argument " + text::quote(rest[1]),
                 "usage: tapeloom help [<command>]");
      return 1;
    }
    return showHelp(usage);
  }
  const Command* command = findCommand(word);
  if (!command) return unknownCommand(word);
  if (asksHelp(rest, command->value_options)) return showHelp(command->usage);
  return command->run(rest);
}

}  // namespace tapeloom
