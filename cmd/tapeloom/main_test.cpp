/*
 * Checks the argument scanners, the help test and the usage texts by calling them directly, so no
 * command runs and no envelope is written. Most tests walk a table of argument lists, without the
 * program name, each paired with the values or the refusal it must give. Messages and hints are
 * compared in full, so rewording one means changing it here too. The tests share only the hint
 * constant below and do not depend on their order.
 */
#include "cmd/tapeloom/main.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agent/scenario.h"

namespace tapeloom {
namespace {

// Expected with verify's unknown options, surplus words and missing video. A bad option value is
// refused with an empty hint instead.
const std::string kVerifyHint =
    "usage: tapeloom verify <video> [--frames N | --at T1,T2,... | --chapters] [--out-dir DIR]";

// A key the loader reads and the help leaves out is one a reader never hears
// of; the keys come from the loader itself.
TEST(CommandUsage, AgentGivesEveryScenarioKeyALineAndPointsToTheReference) {
  const std::vector<std::string> keys = agent::scenarioKeys();
  // These two lookups keep the loop below from passing without checking anything, as it would if
  // the key list came back empty.
  ASSERT_NE(std::ranges::find(keys, "output"), keys.end());
  ASSERT_NE(std::ranges::find(keys, "poster"), keys.end());
  const std::string usage(commandUsage("agent"));
  for (const std::string& key : keys) {
    // The line break and two spaces before the key and the space after it pin a whole entry; a
    // mention within a sentence, or a longer key that begins the same way, does not count.
    EXPECT_NE(usage.find("\n  " + key + " "), std::string::npos) << key << " has no line";
  }
  EXPECT_NE(usage.find("docs/reference.md"), std::string::npos);
  EXPECT_NE(usage.find("/usr/share/doc/tapeloom/docs/reference.md"), std::string::npos);
}

TEST(ScanVerifyArgs, TakesPathAndOptionsInOneScan) {
  struct Case {
    std::vector<std::string> args;
    std::string video;
    std::int64_t frames;
    std::string out_dir;
  };
  // An option takes the next word whatever it looks like, so "--out-dir -n a.mp4" writes to "-n"
  // and leaves frames at 6. When an option is repeated the last value holds: 8, then 3, gives 3.
  // An empty word is skipped as a video path but accepted as a directory. The last row is the
  // largest value an int64 holds.
  const Case cases[] = {
      {{"a.mp4"}, "a.mp4", 6, ""},
      {{"--frames", "+4", "v"}, "v", 4, ""},
      {{"-n", "8", "-n", "3", "v"}, "v", 3, ""},
      {{"--out-dir", "-n", "a.mp4"}, "a.mp4", 6, "-n"},
      {{"--out-dir", "", "v", "--out-dir", "d2"}, "v", 6, "d2"},
      {{"", "a.mp4", ""}, "a.mp4", 6, ""},
      {{"v", "-n", "9223372036854775807"}, "v", 9223372036854775807, ""},
  };
  for (const Case& c : cases) {
    const auto got = scanVerifyArgs(c.args);
    // Must be an ASSERT: reading a field through an expected that holds an error is undefined.
    ASSERT_TRUE(got.has_value()) << c.args[0] << ": " << got.error().message;
    EXPECT_EQ(got->video, c.video);
    EXPECT_EQ(got->frames, c.frames);
    EXPECT_EQ(got->out_dir, c.out_dir);
  }
}

TEST(ScanVerifyArgs, AtAndChaptersChooseTheFramesAlone) {
  // The times stay in the order typed, neither sorted nor limited to rising values, and 0 is
  // allowed. Exact comparison works because these fractions have exact binary forms.
  const auto at = scanVerifyArgs(std::vector<std::string>{"--at", "1.5,0,10,2.25", "v"});
  ASSERT_TRUE(at.has_value()) << at.error().message;
  EXPECT_EQ(at->at, (std::vector<double>{1.5, 0, 10, 2.25}));
  EXPECT_FALSE(at->chapters);
  const auto chapters = scanVerifyArgs(std::vector<std::string>{"v", "--chapters"});
  ASSERT_TRUE(chapters.has_value());
  EXPECT_TRUE(chapters->chapters);

  const std::string times = "--at must be times in seconds, comma-separated, as in 1.5,3,10";
  const std::string one = "--frames, --at and --chapters each choose the frames: give one of them";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A time is plain digits with an optional fraction: sign, exponent, unit, leading space and
  // "nan" are all refused. An empty piece is refused too, so "1," fails on what follows its comma.
  // The last rows pair two ways of choosing frames, with -n counting as --frames.
  const Case cases[] = {
      {{"v", "--at"}, "--at requires a value"},
      {{"--at", "", "v"}, times},
      {{"--at", "1,,2", "v"}, times},
      {{"--at", "1,", "v"}, times},
      {{"--at", "-1", "v"}, times},
      {{"--at", "nan", "v"}, times},
      {{"--at", "1e3", "v"}, times},
      {{"--at", "1.5s", "v"}, times},
      {{"--at", " 1", "v"}, times},
      {{"--at", "1", "--chapters", "v"}, one},
      {{"--frames", "3", "--chapters", "v"}, one},
      {{"--at", "2", "-n", "3", "v"}, one},
  };
  for (const Case& c : cases) {
    const auto got = scanVerifyArgs(c.args);
    ASSERT_FALSE(got.has_value()) << c.args[1];
    EXPECT_EQ(got.error().message, c.message) << c.args[1];
  }
}

TEST(ScanVerifyArgs, FirstFaultFromTheLeftDecides) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // A row that leaves this out still checks it: the hint must then be empty.
    std::string hint = "";
  };
  // Several rows hold two faults to pin the order: "--frames x --out-dir" reports the bad number,
  // not the missing directory. -n is reported under its long name. 9223372036854775808 is one past
  // the int64 maximum and must be refused, not wrapped. A lone "-" is an unknown option here,
  // though scanWords and scanBatchArgs take it as a word.
  const Case cases[] = {
      {{"a.mp4", "--frames"}, "--frames requires a value"},
      {{"-n"}, "--frames requires a value"},
      {{"--frames", "0", "v"}, "--frames must be a positive integer"},
      {{"--frames", "-3", "v"}, "--frames must be a positive integer"},
      {{"--frames", "2.5", "v"}, "--frames must be a positive integer"},
      {{"--frames", " 4", "v"}, "--frames must be a positive integer"},
      {{"--frames", "", "v"}, "--frames must be a positive integer"},
      {{"--frames", "+", "v"}, "--frames must be a positive integer"},
      {{"--frames", "9223372036854775808", "v"}, "--frames must be a positive integer"},
      {{"--frames", "x", "--out-dir"}, "--frames must be a positive integer"},
      {{"v", "--out-dir"}, "--out-dir requires a value"},
      {{"--out-dir"}, "--out-dir requires a value"},
      {{""}, "video path is required", kVerifyHint},
      {{"-x", "5", "a.mp4"}, "unknown option \"-x\"", kVerifyHint},
      {{"v", "--frames=4"}, "unknown option \"--frames=4\"", kVerifyHint},
      {{"--frames=8", "v", "--frames"}, "unknown option \"--frames=8\"", kVerifyHint},
      {{"--frame", "3", "v"}, "unknown option \"--frame\"", kVerifyHint},
      {{"-", "v"}, "unknown option \"-\"", kVerifyHint},
      {{"a.mp4", "b.mp4"}, "unexpected argument \"b.mp4\"", kVerifyHint},
      {{"a.mp4", "-n", "2", "b.mp4", "--bogus"}, "unexpected argument \"b.mp4\"", kVerifyHint},
  };
  for (const Case& c : cases) {
    const auto got = scanVerifyArgs(c.args);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().hint, c.hint) << c.message;
  }
}

TEST(ScanWords, NoOptionsAndNoMoreWordsThanTaken) {
  struct Case {
    std::vector<std::string> args;
    std::size_t max_words;
    std::vector<std::string> words;
    // Empty marks a row that must succeed; otherwise words is not looked at.
    std::string message = "";
  };
  // Empty words are dropped before counting, so "", "a.md", "" fits a limit of one. With "a.md -v
  // b.md" the option is refused first, being further left than the surplus word. A quote inside a
  // refused word comes back escaped.
  const Case cases[] = {
      {{}, 0, {}},
      {{""}, 0, {}},
      {{"a.md"}, 1, {"a.md"}},
      {{"", "a.md", ""}, 1, {"a.md"}},
      {{"-"}, 1, {"-"}},
      {{"x"}, 0, {}, "unexpected argument \"x\""},
      {{"a.md", "b.md"}, 1, {}, "unexpected argument \"b.md\""},
      {{"--json"}, 0, {}, "unknown option \"--json\""},
      {{"a.md", "-v", "b.md"}, 1, {}, "unknown option \"-v\""},
      {{"a\"b"}, 0, {}, "unexpected argument \"a\\\"b\""},
  };
  for (const Case& c : cases) {
    const auto got = scanWords(c.args, c.max_words, "usage: tapeloom x");
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.words);
    } else {
      ASSERT_FALSE(got.has_value()) << c.message;
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_EQ(got.error().hint, "usage: tapeloom x");
    }
  }
}

TEST(AsksHelp, OnlyWhereAnOptionMayStand) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  // A help word directly after a value option is that option's value: "--out-dir -h" asks for
  // nothing, while "--out-dir d -h" does. Only the exact spellings count.
  const Case cases[] = {
      {{}, false},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"v.mp4", "-n", "3", "--help"}, true},
      {{"--out-dir", "-h", "v.mp4"}, false},
      {{"-n", "--help", "v.mp4"}, false},
      {{"--out-dir", "d", "-h"}, true},
      {{"help"}, false},
      {{"--help=yes"}, false},
  };
  for (const Case& c : cases) {
    // The empty check is needed because back() on an empty vector is undefined, and the first row
    // has no arguments.
    EXPECT_EQ(asksHelp(c.args, {"--out-dir", "-n"}), c.help)
        << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(CommandUsage, EachCommandsOwnAndInTheWholeUsage) {
  for (const std::string_view command : {"agent", "batch", "verify", "doctor", "version"}) {
    const std::string_view usage = commandUsage(command);
    // Without a line break find gives npos, and substr then takes the whole text.
    const std::string first(usage.substr(0, usage.find('\n')));
    EXPECT_TRUE(first.starts_with("usage: tapeloom " + std::string(command))) << first;
    EXPECT_TRUE(usage.ends_with('\n')) << command;
    EXPECT_NE(kUsage.find("  tapeloom " + std::string(command)), std::string_view::npos) << command;
  }
  // A word that names no command gives an empty text, and the match is case-sensitive.
  EXPECT_EQ(commandUsage("help"), "");
  EXPECT_EQ(commandUsage("Agent"), "");
}

TEST(ScanBatchArgs, ShardsJobsAndInputs) {
  // The final 0 sets no upper bound on --jobs. Inputs keep their order around the options, and "-"
  // counts as one of them.
  const auto ok = scanBatchArgs(
      std::vector<std::string>{"--jobs", "3", "a.md", "--shard", "2/5", "dir", "-"}, 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->jobs, 3);
  EXPECT_EQ(ok->shard_index, 2);
  EXPECT_EQ(ok->shard_count, 5);
  EXPECT_EQ(ok->inputs, (std::vector<std::string>{"a.md", "dir", "-"}));

  const std::string shard = "--shard must be I/N with 1 <= I <= N, as in 2/5: ";
  struct Case {
    std::vector<std::string> args;
    std::int64_t max_jobs;
    std::string message;
  };
  // The shard rows step just outside 1 <= I <= N: 0/2 is below, 3/2 above, and 1/0 leaves no valid
  // I. The row with a bound of 1 shows that 2 jobs, fine without a bound, is refused with the
  // limit named.
  const Case cases[] = {
      {{"--shard", "0/2", "a.md"}, 0, shard + "\"0/2\""},
      {{"--shard", "3/2", "a.md"}, 0, shard + "\"3/2\""},
      {{"--shard", "x/y", "a.md"}, 0, shard + "\"x/y\""},
      {{"--shard", "1/0", "a.md"}, 0, shard + "\"1/0\""},
      {{"--shard", "2", "a.md"}, 0, shard + "\"2\""},
      {{"a.md", "--shard"}, 0, "--shard requires a value"},
      {{"--jobs", "0", "a.md"}, 0, "--jobs must be a positive integer"},
      {{"--jobs", "two", "a.md"}, 0, "--jobs must be a positive integer"},
      {{"--jobs", "2", "a.md"},
       1,
       "--jobs 2: at most 1 here \u2014 one desktop holds one recording, which would show the "
       "windows of another"},
      {{"--job", "2", "a.md"}, 0, "unknown option \"--job\""},
      {{"--jobs", "2"}, 0, "a scenario file or folder is required"},
  };
  for (const Case& c : cases) {
    const auto got = scanBatchArgs(c.args, c.max_jobs);
    ASSERT_FALSE(got.has_value()) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace tapeloom
