#include "internal/agent/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/fs.h"
#include "internal/platform/system.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

// Folders stand for their *.md files; the list is sorted by path and has each
// file once, however it was named.
TEST(ListScenarios, SortedWithoutRepeats) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::makeDirs(dir / "set").has_value());
  for (const char* f : {"set/b.md", "set/a.md", "set/notes.txt", "c.md"}) {
    ASSERT_TRUE(platform::writeFile(dir / f, "x").has_value());
  }
  ASSERT_TRUE(platform::makeDirs(dir / "set/sub.md").has_value()) << "a folder is not a scenario";

  const auto got = listScenarios({dir / "set", dir / "c.md", dir / "set/./a.md"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<std::string> want = {dir / "c.md", platform::pathJoin({dir / "set", "a.md"}),
                                         platform::pathJoin({dir / "set", "b.md"})};
  EXPECT_EQ(*got, want);

  const auto missing = listScenarios({dir / "nope.md"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("nope.md"), std::string::npos);
}

// Every scenario in exactly one shard, for every count; a shard may be empty.
TEST(ShardOf, SplitsASetExactly) {
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) all.push_back("s" + std::to_string(i));
  for (std::int64_t n = 1; n <= 5; ++n) {
    std::multiset<std::string> seen;
    for (std::int64_t i = 1; i <= n; ++i) {
      for (const std::string& s : shardOf(all, i, n)) seen.insert(s);
    }
    EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end())) << "N=" << n;
  }
  EXPECT_EQ(shardOf(all, 2, 3), (std::vector<std::string>{"s1", "s4"}));
  EXPECT_TRUE(shardOf({"only"}, 2, 2).empty());
}

Scenario at(std::string output, std::string cwd) {
  Scenario s;
  s.output = std::move(output);
  s.cwd = std::move(cwd);
  return s;
}

TEST(CheckApart, NamesBothScenariosAndTheFile) {
  struct Case {
    const char* name;
    Scenario a, b;
    std::string shared;  // "" when they are apart
  };
  const Case cases[] = {
      {"apart", at("/v/a.mp4", "/w/a"), at("/v/b.mp4", "/w/b"), ""},
      {"one output", at("/v/a.mp4", "/w/a"), at("/v/./a.mp4", "/w/b"), "/v/a.mp4"},
      {"one's copy, the other's video", at("/v/a.mp4", "/w/a"), at("/v/a-social.mp4", "/w/b"),
       "/v/a-social.mp4"},
      {"captions of both", at("/v/a.mp4", "/w/a"), at("/v/a.mkv", "/w/b"), "/v/a.vtt"},
      {"one working folder", at("/v/a.mp4", "/w/a"), at("/v/b.mp4", "/w/a/"), "/w/a"},
      {"both in the default folder", at("/v/a.mp4", ""), at("/v/b.mp4", ""), "working folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = checkApart({{"one.md", c.a}, {"two.md", c.b}});
    if (c.shared.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const std::string m = st.error().message();
    EXPECT_TRUE(m.starts_with("\"one.md\" and \"two.md\" would both use ")) << m;
    const std::string shared =
        c.shared == "working folder" ? "(the working folder)" : platform::absolutePath(c.shared);
    EXPECT_NE(m.find(shared), std::string::npos) << m;
  }
}

// Up to `jobs` runs at once, the answers in the scenarios' order whatever
// order they end in, and none started once stopped.
TEST(RecordAll, BoundedOrderedAndStoppable) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::atomic<int> now{0}, most{0};
  const RecordOne record = [&](const std::string& s, const std::function<void(std::string_view)>&) {
    const int n = ++now;
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
    // Later scenarios end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (5 - (s[0] - 'a'))));
    --now;
    return RunAnswer{s, "{\"ok\":true,\"result\":{}}", s != "c"};
  };
  const auto all = recordAll(names, 2, record, [] { return false; });
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(all[i].scenario, names[i]);
  EXPECT_EQ(most.load(), 2);

  std::atomic<int> started{0};
  const auto some = recordAll(
      names, 1,
      [&](const std::string& s, const std::function<void(std::string_view)>& line) {
        ++started;
        return record(s, line);
      },
      [&] { return started >= 2; });
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[1].scenario, "b");
}

TEST(BatchEnvelope, CarriesEachRunsAnswerWhole) {
  const std::vector<RunAnswer> runs = {
      {"a.md", R"({"ok":true,"result":{"output":"a.mp4","n":0.25}})", true},
      {"dir/\"b\".md", R"({"ok":false,"error":{"kind":"runtime","message":"m","hint":""}})", false},
  };
  const std::string out = batchEnvelope(runs, "");
  EXPECT_EQ(
      out,
      R"({"ok":false,"result":{"runs":[{"scenario":"a.md","ok":true,"result":{"output":"a.mp4","n":0.25}},)"
      R"({"scenario":"dir/\"b\".md","ok":false,"error":{"kind":"runtime","message":"m","hint":""}}],)"
      R"("passed":1,"failed":1}})");
  EXPECT_TRUE(nlohmann::json::parse(out).is_object());
  EXPECT_EQ(batchEnvelope({}, ""), R"({"ok":true,"result":{"runs":[],"passed":0,"failed":0}})");
  const auto stopped = nlohmann::json::parse(batchEnvelope({runs[0]}, "SIGTERM"));
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["error"]["message"], "interrupted by SIGTERM");
  EXPECT_EQ(stopped["result"]["passed"], 1);
}

TEST(TagProgress, NamesTheScenarioInEveryLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{\"event\":\"progress\",\"message\":\"capture started\"}\n",
       "{\"event\":\"progress\",\"scenario\":\"s.md\",\"message\":\"capture started\"}\n"},
      // What is not a progress line of a run becomes the message of one.
      {"Xvfb: warning\n",
       "{\"event\":\"progress\",\"scenario\":\"s.md\",\"message\":\"Xvfb: warning\"}\n"},
      {"{\"event\":\"progress\",\"message\":\"cut\n",
       "{\"event\":\"progress\",\"scenario\":\"s.md\",\"message\":\"{\\\"event\\\":"
       "\\\"progress\\\","
       "\\\"message\\\":\\\"cut\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tagProgress(c.in, "s.md"), c.want);
}

TEST(AnswerOfChild, TakesTheEnvelopeOrSaysThereWasNone) {
  const auto ok = answerOfChild("s.md", "{\"ok\":true,\"result\":{}}\n", Status());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.envelope, "{\"ok\":true,\"result\":{}}");
  const auto failed =
      answerOfChild("s.md", R"({"ok":false,"error":{"kind":"runtime","message":"x","hint":""}})",
                    std::unexpected(Error("exit status 1")));
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.envelope.find("\"message\":\"x\""), std::string::npos);
  for (const std::string out : {"", "garbage", "[1]", "{\"ok\":\"yes\"}"}) {
    const auto none = answerOfChild("s.md", out, std::unexpected(Error("killed by signal 9")));
    EXPECT_FALSE(none.ok) << out;
    EXPECT_EQ(nlohmann::json::parse(none.envelope)["error"]["message"],
              "the run ended without an answer: killed by signal 9")
        << out;
  }
}

}  // namespace
}  // namespace tapeloom::agent
