#include "internal/agent/workspace.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "internal/platform/fs.h"
#include "internal/platform/system.h"
#include "tests/support/testing.h"

namespace tapeloom::agent {
namespace {

TEST(CompletionInstruction, AppendsTheParagraphWithForwardSlashes) {
  const std::string got = appendCompletionInstruction("Fix it.", "C:\\x\\.tapeloom-done");
  EXPECT_EQ(
      got,
      "Fix it.\n\n---\n"
      "COMPLETION SIGNAL: when \u2014 and only when \u2014 you have finished every step above\n"
      "(including restoring the model), run this exact command as your final action:\n\n"
      "    echo done > \"C:/x/.tapeloom-done\"\n\n"
      "Do not run it any earlier. After it succeeds you are done.");
  // The paragraph is 246 bytes with "%s" in the path's place.
  EXPECT_EQ(appendCompletionInstruction("", "%s").size(), 246u);
}

// Rule forms the agent's program (2.1.348) was seen to honour for
// `echo done > "<path>"` in dontAsk mode; a path with a glob character or a
// brace was refused under every Edit rule tried, escaped or not.
TEST(CompletionPermissions, EditRulesForThePathAsWrittenAndResolved) {
  const struct {
    std::string sentinel, physical;
    std::vector<std::string> rules;
  } cases[] = {
      {"/w/.tapeloom-done", "/w/.tapeloom-done", {"Edit(//w/.tapeloom-done)"}},
      {"/l/p/.tapeloom-done",
       "/real/p/.tapeloom-done",
       {"Edit(//l/p/.tapeloom-done)", "Edit(//real/p/.tapeloom-done)"}},
      {"/w/my proj (x) \u00fc;%/.tapeloom-done",
       "/w/my proj (x) \u00fc;%/.tapeloom-done",
       {"Edit(//w/my proj (x) \u00fc;%/.tapeloom-done)"}},
      {"C:\\Users\\a b\\.tapeloom-done",
       "C:\\Users\\a b\\.tapeloom-done",
       {"Edit(//c/Users/a b/.tapeloom-done)"}},
      {"/w/a[1]/.tapeloom-done", "/w/a[1]/.tapeloom-done", {}},
      {"/l/p/.tapeloom-done", "/real/a*b/.tapeloom-done", {}},
      {"/w/v{1,2}/.tapeloom-done", "/w/v{1,2}/.tapeloom-done", {}},
      {"/w/a{b/.tapeloom-done", "/w/a{b/.tapeloom-done", {}},
      {"/l/p/.tapeloom-done", "/real/a}b/.tapeloom-done", {}},
      {"C:\\w\\v{x}\\.tapeloom-done", "C:\\w\\v{x}\\.tapeloom-done", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completionPermissions(c.sentinel, c.physical), c.rules) << c.sentinel;
  }
}

TEST(DefaultAgentCwd, LocalAppDataThenTheCacheFolder) {
  {
    testing::ScopedEnv local("LOCALAPPDATA", std::string("base"));
    EXPECT_EQ(defaultAgentCwd(), platform::pathJoin({"base", "tapeloom", "agent-cwd"}));
  }
  testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(defaultAgentCwd(), platform::pathJoin({userCacheDir(), "tapeloom", "agent-cwd"}));
}

// Names the agent's program (2.1.348) was seen to give its transcript folders.
TEST(TranscriptFolderName, IsTheAgentsOwnName) {
  const std::string a120(120, 'a'), b120(120, 'b');
  const struct {
    std::string cwd, name;
  } cases[] = {
      {"C:\\Users\\user1\\AppData\\Local\\tapeloom\\agent-cwd",
       "C--Users-user1-AppData-Local-tapeloom-agent-cwd"},
      {"D:\\demo", "D--demo"},
      {"C:\\work\\john.doe_x y", "C--work-john-doe-x-y"},
      // One dash per UTF-16 unit: \u00e9 is one unit, an emoji two.
      {"/tmp/w.dot_und sp~x(\u00e9)", "-tmp-w-dot-und-sp-x---"},
      {"/tmp/\U0001F600", "-tmp---"},
      // Longer than 200: the first 200 and the folder's hash.
      {"/tmp/rt/" + a120 + "/" + b120 + "\u00e9\U0001F600",
       "-tmp-rt-" + a120 + "-" + b120.substr(0, 71) + "-zgyjh"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptFolderName(c.cwd), c.name) << c.cwd;
  EXPECT_EQ(transcriptFolderName("/" + std::string(199, 'x')).size(), 200u) << "no hash at 200";
}

// ensureTrusted against fixture files in a fake home folder.
class TrustFile : public ::testing::Test {
 protected:
  nlohmann::json trust(const std::string& content, const std::string& cwd) {
    EXPECT_TRUE(platform::writeFile(config_, content).has_value());
    const auto st = ensureTrusted(cwd);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    written_ = testing::readText(config_);
    return nlohmann::json::parse(written_);
  }
  testing::TempDir home_;
  testing::ScopedEnv h1_{"HOME", home_.path()}, h2_{"USERPROFILE", home_.path()};
  std::string config_ = home_ / ".claude.json";
  std::string written_;
};

TEST_F(TrustFile, AddsTheFolderAndKeepsEverythingElse) {
  const auto doc =
      trust(R"({"projects":{"C:\\work\\demo":{"hasTrustDialogAccepted":false,)"
            R"("projectOnboardingSeenCount":5,"allowedTools":["x"]}},)"
            R"("big":12345678901234567890,"neg":-9007199254740993,"name":"J\u00fcrgen \u6f22",)"
            R"("zeta":null,"alpha":[1.5,true],"huge":12345678901234567890123,)"
            R"("pi":3.14159265358979323846264338327950288,"tiny":1e-400,"exp":-2.50E+3})",
            "C:\\work\\demo");
  const auto& p = doc["projects"]["C:\\work\\demo"];
  EXPECT_EQ(p["hasTrustDialogAccepted"], true);
  EXPECT_EQ(p["projectOnboardingSeenCount"], 5);
  EXPECT_EQ(p["allowedTools"], nlohmann::json::array({"x"}));
  EXPECT_EQ(doc["big"].get<std::uint64_t>(), 12345678901234567890u);
  EXPECT_EQ(doc["neg"].get<std::int64_t>(), -9007199254740993);
  EXPECT_EQ(doc["name"], "J\u00fcrgen \u6f22");
  EXPECT_TRUE(doc["zeta"].is_null());
  EXPECT_EQ(doc["alpha"], nlohmann::json::parse("[1.5,true]"));
  // The members in the file's order, two-space indent, no line feed after the
  // closing brace.
  const auto ordered = nlohmann::ordered_json::parse(written_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"projects", "big", "neg", "name", "zeta", "alpha",
                                            "huge", "pi", "tiny", "exp"}));
  EXPECT_NE(written_.find("\n  \"alpha\": [\n    1.5,\n    true\n  ],\n  \"huge\": "),
            std::string::npos)
      << written_;
  EXPECT_TRUE(written_.ends_with("\n}"));
  // Numbers a double cannot hold are written as they were read.
  for (const char* kept :
       {"\"huge\": 12345678901234567890123,", "\"pi\": 3.14159265358979323846264338327950288,",
        "\"tiny\": 1e-400,", "\"exp\": -2.50E+3\n"}) {
    EXPECT_NE(written_.find(kept), std::string::npos) << kept << " in " << written_;
  }
  EXPECT_FALSE(platform::statPath(config_ + ".tapeloom.tmp").has_value());
}

// The agent writes its members in the order they came and adds new ones at
// the end; so does the trust entry, byte for byte.
TEST_F(TrustFile, KeepsTheMembersInTheirOrder) {
  trust(R"({"zeta":1,"big":12345678901234567890123,"hasCompletedOnboarding":true,)"
        R"("projects":{"/b":{"z":1,"a":2},"/w":{"projectOnboardingSeenCount":3,"x":[]}}})",
        "/w");
  std::string want =
      "{\n"
      "  \"zeta\": 1,\n"
      "  \"big\": 12345678901234567890123,\n"
      "  \"hasCompletedOnboarding\": true,\n"
      "  \"projects\": {\n"
      "    \"/b\": {\n"
      "      \"z\": 1,\n"
      "      \"a\": 2\n"
      "    },\n"
      "    \"/w\": {\n"
      "      \"projectOnboardingSeenCount\": 3,\n"
      "      \"x\": [],\n"
      "      \"hasTrustDialogAccepted\": true\n"
      "    }";
  for (const std::string& k : trustKeys("/w")) {
    if (k == "/w") continue;
    want += ",\n    " + nlohmann::json(k).dump() +
            ": {\n      \"hasTrustDialogAccepted\": true,\n" +
            "      \"projectOnboardingSeenCount\": 1\n    }";
  }
  want += "\n  }\n}";
  EXPECT_EQ(written_, want);
}

TEST_F(TrustFile, CreatesWhatIsMissingOrOfTheWrongType) {
  auto doc = trust(R"({"projects":{}})", "C:\\work\\demo");
  nlohmann::json projects = nlohmann::json::object();
  for (const std::string& key : trustKeys("C:\\work\\demo")) {
    projects[key] = {{"hasTrustDialogAccepted", true}, {"projectOnboardingSeenCount", 1}};
  }
  EXPECT_EQ(doc, nlohmann::json({{"projects", projects}}));
  // Windows: the agent's own program reads the key with forward slashes.
  if (platform::kWindows) {
    EXPECT_EQ(trustKeys("C:\\work\\demo"),
              (std::vector<std::string>{"C:\\work\\demo", "C:/work/demo"}));
  }
  doc = trust(R"({"projects":"oops","other":1})", "w");
  EXPECT_EQ(doc["projects"], nlohmann::json::parse(R"({"w":{"hasTrustDialogAccepted":true,)"
                                                   R"("projectOnboardingSeenCount":1}})"));
  doc = trust(R"({"projects":{"w":[1],"x":{"projectOnboardingSeenCount":null}}})", "x");
  EXPECT_TRUE(doc["projects"]["x"]["projectOnboardingSeenCount"].is_null())
      << "an existing member stays";
  EXPECT_EQ(doc["projects"]["w"], nlohmann::json::array({1}));

  doc = trust("{}", "C:/work/demo");
  for (const std::string& key : trustKeys("C:/work/demo")) {
    EXPECT_EQ(doc["projects"][key]["hasTrustDialogAccepted"], true) << key;
  }
  EXPECT_EQ(doc["projects"].size(), trustKeys("C:/work/demo").size());
}

TEST_F(TrustFile, FailsWithoutTouchingTheFile) {
  const auto missing = ensureTrusted("/w");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("read " + config_ + ": "));
  EXPECT_FALSE(platform::statPath(config_).has_value()) << "the file is never created";

  for (const std::string bad : {"[1,2]", "null", "{broken", "\"text\""}) {
    ASSERT_TRUE(platform::writeFile(config_, bad).has_value());
    const auto st = ensureTrusted("/w");
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().message().starts_with("parse " + config_ + ": "))
        << st.error().message();
    EXPECT_EQ(testing::readText(config_), bad);
  }

  // The temporary file cannot be written (a folder stands there): the original
  // stays as it was.
  ASSERT_TRUE(platform::writeFile(config_, R"({"keep":1})").has_value());
  ASSERT_TRUE(platform::makeDirs(config_ + ".tapeloom.tmp").has_value());
  EXPECT_FALSE(ensureTrusted("/w").has_value());
  EXPECT_EQ(testing::readText(config_), R"({"keep":1})");
}

// The file is written back indented, each level's indent on every line below
// it, by a writer that recurses once per level: a file of 200 kB nested
// 100000 deep took gigabytes and then more stack than there is (found by
// fuzz/trust.cpp). Such a file is refused and left as it was.
TEST_F(TrustFile, RefusesAFileNestedTooDeep) {
  const auto nested = [](std::size_t depth, const std::string& inside = "") {
    return "{\"deep\":" + std::string(depth - 1, '[') + inside + std::string(depth - 1, ']') + "}";
  };
  const std::string deep = nested(100000);
  ASSERT_TRUE(platform::writeFile(config_, deep).has_value());
  const auto st = ensureTrusted("/w");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "parse " + config_ + ": nested deeper than 512 levels");
  EXPECT_EQ(testing::readText(config_), deep);

  ASSERT_TRUE(platform::writeFile(config_, nested(513)).has_value());
  EXPECT_FALSE(ensureTrusted("/w").has_value());
  // Brackets inside a text are not nesting, an escaped quote does not end it.
  const std::string brackets = R"("\"[[{{)" + std::string(1000, '[') + "\"";
  for (const std::string& fine : {nested(512), nested(2, brackets)}) {
    EXPECT_EQ(trust(fine, "/w")["projects"]["/w"]["hasTrustDialogAccepted"], true);
  }
}

TEST_F(TrustFile, KeepsTheFilesPermissions) {
  ASSERT_TRUE(platform::writeFile(config_, R"({"primaryApiKey":"secret"})").has_value());
  std::filesystem::permissions(
      config_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(ensureTrusted("w").has_value());
  const auto info = platform::statPath(config_);
  ASSERT_TRUE(info.has_value());
  if (!platform::kWindows) {
    EXPECT_EQ(info->mode, 0600u) << "a private file stays private";
  }
}

// A ~/.claude.json kept with the user's dotfiles and linked into the home
// folder: the entry lands in the real file and the link stays a link.
TEST_F(TrustFile, UpdatesTheFileALinkNamesAndKeepsTheLink) {
  testing::TempDir dotfiles;
  const std::string real = dotfiles / "claude.json";
  ASSERT_TRUE(platform::writeFile(real, R"({"keep":1})").has_value());
  std::filesystem::permissions(
      real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::error_code ec;
  std::filesystem::create_symlink(real, config_, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  ASSERT_TRUE(ensureTrusted("w").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(config_));
  const auto doc = nlohmann::json::parse(testing::readText(real));
  EXPECT_EQ(doc["keep"], 1);
  EXPECT_EQ(doc["projects"]["w"]["hasTrustDialogAccepted"], true);
  EXPECT_FALSE(platform::statPath(real + ".tapeloom.tmp").has_value());
  if (!platform::kWindows) {
    EXPECT_EQ(platform::statPath(real)->mode, 0600u);
  }
}

// A working folder reached through a link and written with a trailing
// separator: the agent looks it up, and files its transcripts, by the folder
// it really is.
TEST_F(TrustFile, TheLinkedFolderIsKnownByItsPhysicalPath) {
  testing::TempDir place;
  const std::string real = place / "real.dir";
  const std::string link = place / "link";
  ASSERT_TRUE(platform::makeDirs(real).has_value());
  std::error_code ec;
  std::filesystem::create_directory_symlink(real, link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string physical = platform::realPath(real).value();
  const std::string written = link + std::string(1, platform::kPathSeparator);
  EXPECT_EQ(physicalFolder(written), physical);

  const auto doc = trust("{}", written);
  for (const std::string& key : trustKeys(physical)) {
    EXPECT_EQ(doc["projects"][key]["hasTrustDialogAccepted"], true) << key;
  }
  EXPECT_EQ(doc["projects"][written]["hasTrustDialogAccepted"], true) << "as written, too";

  const std::string transcripts =
      platform::pathJoin({home_.path(), ".claude", "projects", transcriptFolderName(physical)});
  ASSERT_TRUE(platform::makeDirs(transcripts).has_value());
  ASSERT_TRUE(platform::writeFile(platform::pathJoin({transcripts, "s.jsonl"}), "{}").has_value());
  clearAgentSessions(written, [](std::string_view) {});
  EXPECT_TRUE(platform::listDir(transcripts)->empty());
}

TEST_F(TrustFile, AnotherWritersChangeIsMergedNotLost) {
  ASSERT_TRUE(platform::writeFile(config_, R"({"projects":{}})").has_value());
  int calls = 0;
  const auto st = ensureTrustedFile(config_, "/w", [&] {
    // The agent saves its own change after our read, before our rename.
    if (calls++ == 0) {
      ASSERT_TRUE(platform::writeFile(config_, R"({"projects":{},"agentWrote":true})").has_value());
    }
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(calls, 2);
  const auto doc = nlohmann::json::parse(testing::readText(config_));
  EXPECT_EQ(doc["agentWrote"], true);
  EXPECT_EQ(doc["projects"]["/w"]["hasTrustDialogAccepted"], true);

  const auto busy = ensureTrustedFile(config_, "/v", [&] {
    ASSERT_TRUE(platform::writeFile(config_,
                                    std::string(static_cast<std::size_t>(10 + calls++), ' ') + "{}")
                    .has_value());
  });
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), config_ + " kept changing while it was being updated");
  EXPECT_FALSE(platform::statPath(config_ + ".tapeloom.tmp").has_value());
}

// Runs started together each add their folder; none is lost, and the file
// is whole JSON at every moment a reader could look.
TEST_F(TrustFile, RunsAtOnceEachKeepTheirEntry) {
  ASSERT_TRUE(platform::writeFile(config_, R"({"projects":{}})").has_value());
  std::atomic<bool> done = false;
  std::atomic<int> broken = 0;
  // Windows refuses to replace a file that a reader holds open, so the
  // reader watches only where a rename replaces the file under it (POSIX).
  const bool watch = !platform::kWindows;
  std::thread reader([&] {
    while (watch && !done) {
      const auto text = platform::readFile(config_);
      if (text && !nlohmann::json::accept(*text)) ++broken;
    }
  });
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) {
    runs.emplace_back([&, i] {
      const auto st = ensureTrusted("/work/run" + std::to_string(i));
      EXPECT_TRUE(st.has_value()) << st.error().message();
    });
  }
  for (std::thread& t : runs) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(broken, 0);
  const auto doc = nlohmann::json::parse(testing::readText(config_));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(doc["projects"].contains(trustKeys("/work/run" + std::to_string(i)).front())) << i;
  }
  EXPECT_FALSE(platform::statPath(config_ + ".tapeloom.lock").has_value());
}

TEST(ClearAgentSessions, DeletesOnlyTranscriptFiles) {
  testing::TempDir home;
  testing::ScopedEnv h1("HOME", home.path()), h2("USERPROFILE", home.path());
  const std::string cwd = "C:\\work\\demo";
  const std::string dir = platform::pathJoin({home.path(), ".claude", "projects", "C--work-demo"});
  ASSERT_TRUE(platform::makeDirs(platform::pathJoin({dir, "b.jsonl"})).has_value());
  for (const char* f : {"a.jsonl", "c.jsonl", "d.JSONL", "a.json"}) {
    ASSERT_TRUE(platform::writeFile(platform::pathJoin({dir, f}), "{}").has_value());
  }
  std::vector<std::string> said;
  const Progress report = [&](std::string_view m) { said.emplace_back(m); };
  clearAgentSessions(cwd, report);
  EXPECT_EQ(said, (std::vector<std::string>{"cleared 2 previous agent session(s) from " + dir}));
  auto left = platform::listDir(dir);
  ASSERT_TRUE(left.has_value());
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.jsonl", "d.JSONL"}));
  clearAgentSessions("C:\\no\\such\\folder", report);  // nothing there: nothing happens
  EXPECT_EQ(said.size(), 1u) << "nothing said either";
}

TEST(RunShell, ReportsTheExitStatus) {
  // The stand-in PowerShell answers on Windows; POSIX finds its own sh further on.
  const std::string list = platform::kWindows ? ";" : ":";
  testing::ScopedEnv path("PATH",
                          testing::standinDir() + list + platform::lookupEnv("PATH").value_or(""));
  EXPECT_TRUE(runShell("echo from the shell").has_value());
  const auto st = runShell("exit 3");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
}

}  // namespace
}  // namespace tapeloom::agent
