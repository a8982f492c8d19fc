#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"

// The command front end: reads the command line, runs one command and answers
// with exactly one JSON envelope on standard output.
namespace tapeloom {

// args holds the program name first. Returns the exit status.
int run(const std::vector<std::string>& args);

void printUsage();
// The usage of one command, to show on request; empty for a word that names none.
std::string_view commandUsage(std::string_view command);
// Whether --help or -h stands among the arguments where an option may stand
// (not as the value of one of value_options).
bool asksHelp(std::span<const std::string> args,
              std::initializer_list<std::string_view> value_options);
int runAgent(std::span<const std::string> args);
int runVerify(std::span<const std::string> args);

void writeOK(const json::Value& result);
void writeError(std::string_view kind, std::string_view message, std::string_view hint);

struct VerifyArgs {
  std::string video;
  std::int64_t frames = 6;
  std::string out_dir;
  // Frames at these times (seconds) instead, or at the end of each chapter.
  std::vector<double> at;
  bool chapters = false;
};

struct ArgError {
  std::string message;
  std::string hint;
};

// The words of a command that takes no option and at most max_words other
// words; hint goes with any refusal.
std::expected<std::vector<std::string>, ArgError> scanWords(std::span<const std::string> args,
                                                            std::size_t max_words,
                                                            std::string_view hint);

// One left-to-right scan of verify's arguments; the first faulty option decides.
std::expected<VerifyArgs, ArgError> scanVerifyArgs(std::span<const std::string> args);

struct BatchArgs {
  std::int64_t jobs = 0;  // 0: the platform's default
  std::int64_t shard_index = 1, shard_count = 1;
  std::vector<std::string> inputs;  // scenario files and folders
};

// batch's arguments; max_jobs bounds --jobs (0: no bound).
std::expected<BatchArgs, ArgError> scanBatchArgs(std::span<const std::string> args,
                                                 std::int64_t max_jobs);
int runBatch(std::span<const std::string> args);

extern const std::string_view kUsage;
extern const std::string_view kVersion;

}  // namespace tapeloom
