#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/scenario.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

// Many recordings in one command: the scenarios of files and folders, spread
// over machines by shards and over a machine's cores by jobs, each recorded by
// a tapeloom of its own, and one answer for all of them.
namespace tapeloom::agent {

// The scenario files named, a folder standing for the "*.md" entries in it
// that are not folders; sorted by path and without repeats, so that every
// machine sees one order.
tapeloom::Expected<std::vector<std::string>> listScenarios(const std::vector<std::string>& inputs);

// Load, for a path that listScenarios gave: what is not a file (a link to
// nothing, a named pipe, a device) is refused without being opened, since the
// read of a named pipe would wait for a writer that never comes. `notes` gets
// what Load tells of the file.
tapeloom::Expected<Scenario> loadScenario(const std::string& path, const Progress& notes = {});

// Shard `index` of `count` (from 1): the scenarios whose place p (from 0) has
// p mod count = index - 1.
std::vector<std::string> shardOf(const std::vector<std::string>& all, std::int64_t index,
                                 std::int64_t count);

// Every file a run of the scenario may write beside its video, the video
// included, and the folder it works in; absolute.
std::vector<std::string> filesOfRun(const Scenario& s);

// Two scenarios that would write the same file or work in the same folder: an
// error naming both and what they share.
Status checkApart(const std::vector<std::pair<std::string, Scenario>>& scenarios);

// What a run answered: its envelope, as its tapeloom wrote it (one JSON
// object with "ok" and "result" or "error").
struct RunAnswer {
  std::string scenario;
  std::string envelope;
  bool ok = false;
};

// Records one scenario and gives its answer; `line` gets each of its progress
// lines (JSON, with the scenario named in it, "\n" at the end).
using RecordOne = std::function<RunAnswer(const std::string& scenario,
                                          const std::function<void(std::string_view)>& line)>;

// Records the scenarios, up to `jobs` at once, in their order; once
// stopped() is true no further one starts. The answers of the runs that
// started, in the scenarios' order.
std::vector<RunAnswer> recordAll(const std::vector<std::string>& scenarios, std::int64_t jobs,
                                 const RecordOne& record, const std::function<bool()>& stopped);

// The batch's envelope: {"ok":…,"result":{"runs":[…],"passed":n,"failed":m}},
// with "error" beside "result" when `interrupted_by` is set.
std::string batchEnvelope(const std::vector<RunAnswer>& runs, std::string_view interrupted_by);

// A run's progress line with the scenario named in it; a line that is not a
// progress event becomes the message of one.
std::string tagProgress(std::string_view line, std::string_view scenario);

// The answer of a run whose tapeloom said nothing usable on standard output.
RunAnswer answerOfChild(const std::string& scenario, std::string_view out, const Status& exit);

// Records one scenario with a tapeloom of its own (this program), its
// progress passed to `line`. With `private_display` the run gets a display of
// its own. It is asked to wind down once stop() is called, and ended at once
// when it is called again. With no_sign_in_check the runs start the agent
// without checking its sign-in.
class ChildRuns {
 public:
  explicit ChildRuns(bool private_display, bool no_sign_in_check = false);
  ~ChildRuns();
  RunAnswer Record(const std::string& scenario, const std::function<void(std::string_view)>& line);
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// --- the platform's part ---

// How many runs may go at once by default, and at most (0: no bound). One
// desktop (Windows) holds one run.
std::int64_t defaultJobs();
std::int64_t maxJobs();

// What a run's tapeloom is started with beyond its arguments and streams, so
// that it hears of the batch's end and of requests to stop as it should.
void tieRunToBatch(platform::Command& run);

// Asks a run's tapeloom to wind down, for a request to stop the batch.
void askToWindDown(platform::Process& run);

}  // namespace tapeloom::agent
