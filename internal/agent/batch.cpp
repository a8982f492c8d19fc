#include "internal/agent/batch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/agent/workspace.h"
#include "internal/copies/copies.h"
#include "internal/platform/env.h"
#include "internal/platform/envelope.h"
#include "internal/platform/fs.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/json.h"
#include "internal/platform/stdio.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {

tapeloom::Expected<std::vector<std::string>> listScenarios(const std::vector<std::string>& inputs) {
  std::vector<std::string> found;
  for (const std::string& input : inputs) {
    auto info = platform::statPath(input);
    if (!info) return fail("scenario " + text::quote(input), std::move(info.error()));
    if (!info->is_dir) {
      found.push_back(input);
      continue;
    }
    auto entries = platform::listDir(input);
    if (!entries) return fail("scenario folder " + text::quote(input), std::move(entries.error()));
    for (const platform::DirEntry& e : *entries) {
      if (!e.name.ends_with(".md") || e.is_dir) continue;
      // A link to a folder is a folder. Anything else is meant as a scenario,
      // a link to a file too (a Kubernetes ConfigMap's files are links); what
      // cannot be one is said in its place by loadScenario, not passed over.
      const std::string path = platform::pathJoin({input, e.name});
      if (const auto f = platform::statPath(path); f && f->is_dir) continue;
      found.push_back(path);
    }
  }
  // The same file by two names ("a.md" and "./a.md") is one scenario.
  std::map<std::string, std::string> by_path;
  for (const std::string& f : found) by_path.emplace(platform::absolutePath(f), f);
  std::vector<std::string> out;
  for (auto& [path, name] : by_path) out.push_back(std::move(name));
  return out;
}

tapeloom::Expected<Scenario> loadScenario(const std::string& path, const Progress& notes) {
  auto info = platform::statPath(path);
  if (!info) return fail("read " + path, std::move(info.error()));
  if (!info->is_regular) return fail(path + ": not a regular file");
  return Load(path, notes);
}

std::vector<std::string> shardOf(const std::vector<std::string>& all, std::int64_t index,
                                 std::int64_t count) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (static_cast<std::int64_t>(p % static_cast<std::size_t>(count)) == index - 1) {
      out.push_back(all[p]);
    }
  }
  return out;
}

std::vector<std::string> filesOfRun(const Scenario& s) {
  const std::string video = platform::absolutePath(s.output);
  std::vector<std::string> files;
  for (const copies::Output& o : copies::outputs()) {
    if (std::string name = copies::nameOf(o.kind, video); !name.empty()) {
      files.push_back(std::move(name));
    }
  }
  return files;
}

Status checkApart(const std::vector<std::pair<std::string, Scenario>>& scenarios) {
  // Whose is each file and each working folder, first come first named.
  std::map<std::string, std::string> owner;
  for (const auto& [name, s] : scenarios) {
    std::vector<std::string> claims = filesOfRun(s);
    // One folder however it is written: Windows keeps a trailing separator.
    std::string folder = platform::absolutePath(s.cwd.empty() ? defaultAgentCwd() : s.cwd);
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') &&
           !(folder.size() == 3 && folder[1] == ':')) {
      folder.pop_back();
    }
    const std::string cwd = folder + " (the working folder)";
    claims.push_back(cwd);
    for (const std::string& c : claims) {
      const auto [at, fresh] = owner.emplace(c, name);
      if (!fresh && at->second != name) {
        return fail(text::quote(at->second) + " and " + text::quote(name) + " would both use " + c);
      }
    }
  }
  return {};
}

std::vector<RunAnswer> recordAll(const std::vector<std::string>& scenarios, std::int64_t jobs,
                                 const RecordOne& record, const std::function<bool()>& stopped) {
  std::vector<std::optional<RunAnswer>> answers(scenarios.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    const std::size_t n = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::int64_t>(jobs, 1)), scenarios.size());
    for (std::size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          if (stopped()) return;
          const std::size_t i = next++;
          if (i >= scenarios.size()) return;
          answers[i] = record(scenarios[i], [](std::string_view line) {
            // The platform writes each line whole; lines of runs at once
            // never mix.
            platform::writeStderr(line);
          });
        }
      });
    }
  }
  std::vector<RunAnswer> out;
  for (auto& a : answers) {
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

std::string batchEnvelope(const std::vector<RunAnswer>& runs, std::string_view interrupted_by) {
  std::size_t passed = 0;
  std::string list;
  for (const RunAnswer& r : runs) {
    if (!list.empty()) list += ',';
    list += "{\"scenario\":";
    json::appendQuoted(list, r.scenario);
    // The run's envelope as its tapeloom wrote it, every byte kept: the
    // scenario goes in front of its "ok".
    list += ',';
    list += std::string_view(r.envelope).substr(1);
    passed += r.ok ? 1 : 0;
  }
  const bool ok = interrupted_by.empty() && passed == runs.size();
  std::string out = std::string("{\"ok\":") + (ok ? "true" : "false");
  if (!interrupted_by.empty()) {
    const std::string message = platform::interruptionError(interrupted_by).message();
    out += ",\"error\":" + json::encode(envelope::errorValue({envelope::kRuntime, message, ""}));
  }
  out += ",\"result\":{\"runs\":[" + list + "],\"passed\":" + std::to_string(passed) +
         ",\"failed\":" + std::to_string(runs.size() - passed) + "}}";
  return out;
}

std::string tagProgress(std::string_view line, std::string_view scenario) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  constexpr std::string_view kHead = "{\"event\":\"progress\",";
  std::string out(kHead);
  out += "\"scenario\":";
  json::appendQuoted(out, scenario);
  out += ',';
  bool whole = false;
  if (line.starts_with(kHead) && line.ends_with('}')) {
    try {
      whole = nlohmann::json::parse(line).is_object();
    } catch (const nlohmann::json::exception&) {
      // not a line of ours: passed on as a message below
    }
  }
  if (whole) {
    out += line.substr(kHead.size());
  } else {
    out += "\"message\":";
    json::appendQuoted(out, line);
    out += '}';
  }
  out += '\n';
  return out;
}

struct ChildRuns::State {
  std::string self;
  bool no_sign_in_check = false;
  std::mutex mu;
  bool stopping = false;                      // guarded by mu
  std::map<int, platform::Process*> running;  // guarded by mu
  int next_id = 0;                            // guarded by mu
};

namespace {

// A run among those that a request to stop reaches, for as long as it lives;
// one that starts after the request is asked at once.
class Running {
 public:
  Running(ChildRuns::State& s, platform::Process& run) : s_(s) {
    std::lock_guard lock(s_.mu);
    id_ = s_.next_id++;
    s_.running[id_] = &run;
    if (s_.stopping) askToWindDown(run);
  }
  ~Running() {
    std::lock_guard lock(s_.mu);
    s_.running.erase(id_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  ChildRuns::State& s_;
  int id_ = 0;
};

}  // namespace

ChildRuns::ChildRuns(bool private_display, bool no_sign_in_check) : s_(std::make_shared<State>()) {
  s_->self = platform::thisProgram();
  s_->no_sign_in_check = no_sign_in_check;
  // Without a display to share, every run starts one of its own, and no run
  // sees another's windows. The batch itself shows nothing.
  if (private_display) platform::unsetEnv("DISPLAY");
}

ChildRuns::~ChildRuns() = default;

RunAnswer ChildRuns::Record(const std::string& scenario,
                            const std::function<void(std::string_view)>& line) {
  // The run's end is its process's exit: a process that its pre left running
  // may hold its streams open long after.
  platform::Command command{
      .program = s_->self,
      .args = s_->no_sign_in_check
                  ? std::vector<std::string>{"agent", "--no-sign-in-check", scenario}
                  : std::vector<std::string>{"agent", scenario},
      .out = platform::Stdio::Collect,
      .err = platform::Stdio::ParentStderrLines,
      .err_observer = [&](std::string_view l) { line(tagProgress(l, scenario)); },
      .err_observer_only = true,
      .streams_end_at_exit = true,
  };
  tieRunToBatch(command);
  auto run = platform::Process::start(command);
  if (!run) return answerOfChild(scenario, "", std::unexpected(std::move(run.error())));
  const Running running(*s_, *run);
  auto out = run->readOutput();
  const Status exit = run->wait();
  return answerOfChild(scenario, out ? *out : "", exit);
}

void ChildRuns::Stop() {
  std::lock_guard lock(s_->mu);
  if (s_->stopping) return;
  s_->stopping = true;
  for (auto& [id, run] : s_->running) askToWindDown(*run);
}

RunAnswer answerOfChild(const std::string& scenario, std::string_view out, const Status& exit) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  try {
    const auto doc = nlohmann::json::parse(out);
    const auto ok = doc.find("ok");
    if (doc.is_object() && ok != doc.end() && ok->is_boolean() && out.starts_with('{')) {
      return {scenario, std::string(out), ok->get<bool>()};
    }
  } catch (const nlohmann::json::exception&) {
    // no envelope: said below
  }
  const std::string why = exit ? "exit status 0" : exit.error().message();
  return {scenario,
          envelope::failure({envelope::kRuntime, "the run ended without an answer: " + why, ""}),
          false};
}

}  // namespace tapeloom::agent
