#include "internal/agent/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/agent/workspace.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {
namespace {

constexpr std::int64_t kStart = 1797485215000;  // the first frame, ms since the epoch

std::string line(std::int64_t after_start_ms, const std::string& input) {
  return std::to_string(kStart + after_start_ms) + " " + input + "\n";
}

TEST(Events, HookLogLinesBecomeStepsOnTheVideosTime) {
  const std::string log =
      line(
          4200,
          R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/w/my dir/src/app.ts","content":"x"},"cwd":"/w/my dir"})") +
      line(
          1500,
          R"({"hook_event_name":"UserPromptSubmit","prompt":"Write a script\r\nthat prints   hello"})") +
      "not a line\n" + "12x {}\n" + line(9000, "{not json") +
      line(
          3000,
          R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"npm test\n  && echo ok"}})") +
      line(
          3900,
          R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"npm test"},"tool_response":{}})") +
      line(5000, R"({"hook_event_name":"Stop"})") +
      line(
          6000,
          R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/w/my dirty/a.txt"}})") +
      line(
          -300,
          R"({"hook_event_name":"PreToolUse","tool_name":"mcp__db__query","tool_input":{"limit":3,"sql":"select 1"}})") +
      line(
          7000,
          R"({"hook_event_name":"PreToolUse","tool_name":"TodoWrite","tool_input":{"todos":[]}})") +
      std::to_string(kStart + 8000) +
      R"( {"hook_event_name":"PreToolUse","tool_name":"Glob","tool_input":{"pattern":"**/*.ts"}})";
  const std::vector<Event> events = eventsFromHookLog(log, kStart, "/w/my dir/");
  struct Want {
    std::int64_t t_ms;
    std::string kind, tool, summary;
  };
  const std::vector<Want> want = {
      {-300, "tool", "mcp__db__query", "mcp__db__query: select 1"},
      {1500, "prompt", "", "Prompt: Write a script that prints hello"},
      {3000, "tool", "Bash", "Bash: npm test && echo ok"},
      {3900, "tool_done", "Bash", "Bash: npm test"},
      {4200, "tool", "Write", "Write: src/app.ts"},
      // A folder whose name only begins like the working folder's is another.
      {6000, "tool", "Read", "Read: /w/my dirty/a.txt"},
      {7000, "tool", "TodoWrite", "TodoWrite"},
      {8000, "tool", "Glob", "Glob: **/*.ts"},
  };
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].t_ms, want[i].t_ms) << i;
    EXPECT_EQ(events[i].kind, want[i].kind) << i;
    EXPECT_EQ(events[i].tool, want[i].tool) << i;
    EXPECT_EQ(events[i].summary, want[i].summary) << i;
  }
  EXPECT_EQ(
      json::encode(toJson({events[1], events[2]})),
      R"([{"t_ms":1500,"kind":"prompt","summary":"Prompt: Write a script that prints hello"},)"
      R"({"t_ms":3000,"kind":"tool","tool":"Bash","summary":"Bash: npm test \u0026\u0026 echo ok"}])");
}

TEST(Events, ASummaryStaysOneShortLineWithWholeCharacters) {
  const std::string long_prompt = "Schreibe " + std::string(70, 'a') + " \u00fc\u00fc\u00fc\u00fc";
  const auto events = eventsFromHookLog(
      line(0, R"({"hook_event_name":"UserPromptSubmit","prompt":")" + long_prompt + "\"}"), kStart,
      "/w");
  ASSERT_EQ(events.size(), 1u);
  const std::string& s = events[0].summary;
  EXPECT_TRUE(s.ends_with("\u2026")) << s;
  // 80 bytes at most before the ellipsis, cut before a character, never inside one.
  const std::string body = s.substr(0, s.size() - std::string("\u2026").size());
  EXPECT_LE(body.size(), 80u);
  EXPECT_EQ(body, ("Prompt: " + long_prompt).substr(0, body.size()));
  EXPECT_NE(static_cast<unsigned char>(body.back()) & 0xC0, 0xC0u) << "a lead byte left alone";
}

// What the documents promise of a summary's length is what the code makes: the
// longest text before the ellipsis, and the whole with it.
TEST(Events, TheDocumentsStateTheSummaryLengthTheCodeMakes) {
  const auto events =
      eventsFromHookLog(line(0, R"({"hook_event_name":"UserPromptSubmit","prompt":")" +
                                    std::string(200, 'a') + "\"}"),
                        kStart, "/w");
  ASSERT_EQ(events.size(), 1u);
  const std::string whole = std::to_string(events[0].summary.size());
  const std::string before =
      std::to_string(events[0].summary.size() - std::string("\u2026").size());
  for (const char* name : {"docs/reference.md", "README.md"}) {
    // The scenarios folder is the one path into the source tree the tests are given.
    auto text = platform::readFile(platform::pathJoin({TAPELOOM_SCENARIO_DIR, "..", name}));
    ASSERT_TRUE(text.has_value()) << name;
    std::string prose;  // line breaks as spaces, as a reader takes them
    for (char c : *text) prose += c == '\n' ? ' ' : c;
    EXPECT_NE(prose.find("cut to at most " + before + " bytes before an ellipsis"),
              std::string::npos)
        << name;
    EXPECT_NE(prose.find("a summary is " + whole + " bytes at most"), std::string::npos) << name;
  }
}

TEST(Events, TheTranscriptGivesTypedPromptsMessagesAndToolCalls) {
  const std::string transcript =
      R"({"type":"user","message":{"role":"user","content":"Make hello.sh"},"timestamp":"2026-12-17T05:40:16.000Z"})"
      "\n"
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"<local-command-caveat>"},"timestamp":"2026-12-17T05:40:16.001Z"})"
      "\r\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"I will"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sh hello.sh"}},{"type":"tool_use","name":"Edit","input":{"file_path":"/w/a.c"}}]},"timestamp":"2026-12-17T05:40:18.250Z"})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"hello"}]},"timestamp":"2026-12-17T05:40:19.000Z"})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"late"}}]},"timestamp":"yesterday"})"
      "\n{\"type\":\"summary\"}\n[1,2]\ngarbage\n";
  const std::int64_t start = *parseRfc3339("2026-12-17T05:40:15.500Z");
  const auto events = eventsFromTranscript(transcript, start, "/w");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].t_ms, 500);
  EXPECT_EQ(events[0].summary, "Prompt: Make hello.sh");
  EXPECT_EQ(events[1].kind, "message");
  EXPECT_EQ(events[1].t_ms, 2750);
  EXPECT_EQ(events[2].t_ms, 2750);
  EXPECT_EQ(events[2].summary, "Bash: sh hello.sh");
  EXPECT_EQ(events[3].summary, "Edit: a.c");
  EXPECT_EQ(events[3].kind, "tool");
}

// On Windows the agent may have no Bash: it runs the command with PowerShell,
// or writes the sentinel itself, naming it with either slash.
TEST(Events, TheCompletionCallByAnyToolIsNotAStep) {
  const std::string sentinel = "C:\\w\\proj\\.tapeloom-done";
  const CompletionRequest request{.paragraph = completionParagraph(sentinel),
                                  .command = completionCommand(sentinel),
                                  .sentinel = sentinel};
  struct Row {
    std::string tool, key, value;
    bool step;
  };
  const std::vector<Row> rows = {
      {"PowerShell", "command", completionCommand(sentinel) + "\r\n", false},
      {"Write", "file_path", "C:/w/proj/.tapeloom-done", false},
      {"Write", "file_path", sentinel, false},
      {"Write", "file_path", "C:/w/proj/.tapeloom-done.txt", true},
      {"PowerShell", "command", "Get-Content " + sentinel, true},
      {"Read", "file_path", "C:/w/proj/hello.txt", true},
  };
  for (const Row& row : rows) {
    const std::string transcript =
        nlohmann::json{
            {"type", "assistant"},
            {"timestamp", "2026-12-17T05:40:16.000Z"},
            {"message",
             {{"role", "assistant"},
              {"content", nlohmann::json::array({{{"type", "tool_use"},
                                                  {"name", row.tool},
                                                  {"input", {{row.key, row.value}}}}})}}}}
            .dump() +
        "\n";
    const auto events = eventsFromTranscript(transcript, *parseRfc3339("2026-12-17T05:40:15.000Z"),
                                             "C:\\w\\proj", request);
    EXPECT_EQ(events.size(), row.step ? 1u : 0u) << row.tool << " " << row.value;
  }
}

// With completion: prompt the transcript holds tapeloom's paragraph after the
// prompt and the agent's call of the completion command: neither is an event.
// The agent's text parts are messages, whole, in the order written.
TEST(Events, TheAgentsMessagesWithoutTapeloomsOwnWords) {
  const std::string sentinel = "/w/my proj/.tapeloom-done";
  const CompletionRequest request{.paragraph = completionParagraph(sentinel),
                                  .command = completionCommand(sentinel),
                                  .sentinel = sentinel};
  const std::string long_prompt = "Create hello.sh that prints \"Hello from tapeloom!\", " +
                                  std::string(120, 'x') + ", run it, and show the output.";
  const auto record = [](const std::string& type, const std::string& at,
                         const nlohmann::json& content) {
    return nlohmann::json{{"type", type},
                          {"timestamp", "2026-12-17T05:40:" + at + "Z"},
                          {"message", {{"role", type}, {"content", content}}}}
               .dump() +
           "\n";
  };
  const auto bash = [](const std::string& command) {
    return nlohmann::json{
        {"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", command}}}};
  };
  const auto said = [](const std::string& text) {
    return nlohmann::json{{"type", "text"}, {"text", text}};
  };
  const std::string answer = "Done. The output:\n\n```\nHello from tapeloom!\n```";
  const std::string transcript =
      record("user", "16.000", appendCompletionInstruction(long_prompt, sentinel)) +
      record("assistant", "17.000",
             {said("I'll **create** the script:\n- write `hello.sh`\n- run it"),
              bash("sh hello.sh")}) +
      record("assistant", "18.000",
             {said("  \n"), bash("echo done > \"/w/other/.tapeloom-done\"")}) +
      record("assistant", "19.000", nlohmann::json::array({said(answer)})) +
      record("assistant", "20.000",
             nlohmann::json::array({bash("echo done > \"/w/my proj/.tapeloom-done\"\n")}));
  const std::int64_t start = *parseRfc3339("2026-12-17T05:40:15.000Z");
  struct Want {
    std::int64_t t_ms;
    std::string kind, summary, text;
  };
  const std::vector<Want> want = {
      {1000, "prompt", ("Prompt: " + long_prompt).substr(0, 80) + "\u2026", long_prompt},
      {2000, "message", "I'll **create** the script: - write `hello.sh` - run it",
       "I'll **create** the script:\n- write `hello.sh`\n- run it"},
      {2000, "tool", "Bash: sh hello.sh", ""},
      // Another folder's sentinel is not this run's command.
      {3000, "tool", "Bash: echo done > \"/w/other/.tapeloom-done\"", ""},
      {4000, "message", "Done. The output: ``` Hello from tapeloom! ```", answer},
  };
  const auto check = [&](const std::vector<Event>& events, const std::vector<Want>& wanted) {
    ASSERT_EQ(events.size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      EXPECT_EQ(events[i].t_ms, wanted[i].t_ms) << i;
      EXPECT_EQ(events[i].kind, wanted[i].kind) << i;
      EXPECT_EQ(events[i].summary, wanted[i].summary) << i;
      EXPECT_EQ(events[i].text, wanted[i].text) << i;
    }
  };
  check(eventsFromTranscript(transcript, start, "/w/my proj", request), want);
  EXPECT_EQ(
      json::encode(toJson({eventsFromTranscript(transcript, start, "/w", request)[1]})),
      R"([{"t_ms":2000,"kind":"message","summary":"I'll **create** the script: - write `hello.sh` - run it"}])");

  // Hook completion: the steps are the hooks', the messages the transcript's.
  const auto stamped = [&](std::int64_t at, const std::string& input) {
    return std::to_string(start + at) + " " + input + "\n";
  };
  const std::string hook_log =
      stamped(
          2100,
          R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"sh hello.sh"}})") +
      stamped(
          2600,
          R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"sh hello.sh"}})") +
      stamped(500, nlohmann::json{{"hook_event_name", "UserPromptSubmit"},
                                  {"prompt", appendCompletionInstruction("Say hello.", sentinel)}}
                       .dump()) +
      stamped(
          4500,
          R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"echo done > \"/w/my proj/.tapeloom-done\""}})") +
      stamped(
          4600,
          R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"echo done > \"/w/my proj/.tapeloom-done\""}})");
  check(withMessages(eventsFromHookLog(hook_log, start, "/w", request), transcript, start),
        {{500, "prompt", "Prompt: Say hello.", "Say hello."},
         {2000, "message", want[1].summary, want[1].text},
         {2100, "tool", "Bash: sh hello.sh", ""},
         {2600, "tool_done", "Bash: sh hello.sh", ""},
         {4000, "message", want[4].summary, answer}});
}

TEST(Events, ChaptersRunFromStepToStepWithinTheVideo) {
  const std::vector<Event> events = {
      {0, "prompt", "", "Prompt: go"},
      {1000, "tool", "Bash", "Bash: a"},
      {1000, "tool", "Bash", "Bash: b"},
      {2500, "tool_done", "Bash", "Bash: b"},
      {4000, "tool", "Write", "Write: c"},
      {9999, "tool", "Read", "Read: late"},
      {12000, "tool", "Read", "Read: past the end"},
  };
  const auto chapters = chaptersOf(events, 10000);
  ASSERT_EQ(chapters.size(), 4u);
  EXPECT_EQ(chapters[0].title, "Prompt: go");
  EXPECT_EQ(chapters[0].start_ms, 0);
  EXPECT_EQ(chapters[0].end_ms, 1000);
  // "Bash: a" had no time of its own on screen.
  EXPECT_EQ(chapters[1].title, "Bash: b");
  EXPECT_EQ(chapters[1].end_ms, 4000);
  EXPECT_EQ(chapters[3].start_ms, 9999);
  EXPECT_EQ(chapters[3].end_ms, 10000);
  EXPECT_TRUE(chaptersOf({}, 10000).empty());
}

// At each moment the captions read what was said last, whole, and the step
// under way below it; the prompt gives way to the agent's first step.
TEST(Events, CaptionsCarryWhatWasSaidWithTheStepUnderWay) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<Cue> cues;
  };
  const Event prompt{0, "prompt", "", "Prompt: Make it\nnow", "Make it\nnow"};
  const Event plan{1000, "message", "", "I will: - a", "I will:\n- a"};
  const Event a{1000, "tool", "Bash", "Bash: a", ""};
  const Event a_done{2000, "tool_done", "Bash", "Bash: a", ""};
  const Event answer{5000, "message", "", "Done.", "Done."};
  for (const Case& c : std::vector<Case>{
           {"the whole run",
            {prompt, plan, a, a_done, {3000, "tool", "Write", "Write: b", ""}, answer},
            {{0, 1000, "Prompt: Make it\nnow"},
             {1000, 3000, "I will:\n- a\nBash: a"},
             {3000, 5000, "I will:\n- a\nWrite: b"},
             {5000, 10000, "Done."}}},
           {"a step straight after the prompt",
            {prompt, {4000, "tool", "Bash", "Bash: a", ""}, answer},
            {{0, 4000, "Prompt: Make it\nnow"}, {4000, 5000, "Bash: a"}, {5000, 10000, "Done."}}},
           {"a message repeated and one past the end",
            {plan, {1500, "message", "", "", "I will:\n- a"}, {10000, "message", "", "", "Late."}},
            {{1000, 10000, "I will:\n- a"}}},
           {"a second prompt ends the last message",
            {answer, {7000, "prompt", "", "", "Again"}},
            {{5000, 7000, "Done."}, {7000, 10000, "Prompt: Again"}}},
           {"nothing", {}, {}},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<Cue> cues = cuesOf(c.events, 10000);
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].start_ms, c.cues[i].start_ms) << i;
      EXPECT_EQ(cues[i].end_ms, c.cues[i].end_ms) << i;
      EXPECT_EQ(cues[i].text, c.cues[i].text) << i;
    }
  }
}

// What came before the first frame is on screen as the video begins: at 0,
// in the order it came, nothing dropped; the chapters and captions of the
// result then open with the step under way and what was said last.
TEST(Events, BeforeTheFirstFrameIsAtTheVideosStart) {
  const Event prompt{-2000, "prompt", "", "Prompt: go", "go"};
  const Event said{-1000, "message", "", "On it.", "On it."};
  const Event a{-300, "tool", "Bash", "Bash: a", ""};
  const Event a_done{-100, "tool_done", "Bash", "Bash: a", ""};
  const Event b{500, "tool", "Write", "Write: b", ""};
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::pair<std::int64_t, std::string>> placed;  // t_ms and summary, in order
    std::vector<Chapter> chapters;
    std::vector<Cue> cues;
  };
  for (const Case& c : std::vector<Case>{
           {"all after the first frame",
            {b},
            {{500, "Write: b"}},
            {{500, 10000, "Write: b"}},
            {{500, 10000, "Write: b"}}},
           {"the prompt before it",
            {b, prompt},
            {{0, "Prompt: go"}, {500, "Write: b"}},
            {{0, 500, "Prompt: go"}, {500, 10000, "Write: b"}},
            {{0, 500, "Prompt: go"}, {500, 10000, "Write: b"}}},
           {"a whole turn before it, listed out of order",
            {a_done, b, a, said, prompt},
            {{0, "Prompt: go"}, {0, "On it."}, {0, "Bash: a"}, {0, "Bash: a"}, {500, "Write: b"}},
            {{0, 500, "Bash: a"}, {500, 10000, "Write: b"}},
            {{0, 500, "On it.\nBash: a"}, {500, 10000, "On it.\nWrite: b"}}},
           {"at the first frame itself",
            {{0, "tool", "Read", "Read: c", ""}},
            {{0, "Read: c"}},
            {{0, 10000, "Read: c"}},
            {{0, 10000, "Read: c"}}},
           {"nothing", {}, {}, {}, {}},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<Event> events = clampedToVideoStart(c.events);
    std::vector<std::pair<std::int64_t, std::string>> placed;
    for (const Event& e : events) placed.emplace_back(e.t_ms, e.summary);
    EXPECT_EQ(placed, c.placed);
    const std::vector<Chapter> chapters = chaptersOf(events, 10000);
    ASSERT_EQ(chapters.size(), c.chapters.size());
    for (std::size_t i = 0; i < chapters.size(); ++i) {
      EXPECT_EQ(chapters[i].start_ms, c.chapters[i].start_ms) << i;
      EXPECT_EQ(chapters[i].end_ms, c.chapters[i].end_ms) << i;
      EXPECT_EQ(chapters[i].title, c.chapters[i].title) << i;
    }
    const std::vector<Cue> cues = cuesOf(events, 10000);
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].start_ms, c.cues[i].start_ms) << i;
      EXPECT_EQ(cues[i].end_ms, c.cues[i].end_ms) << i;
      EXPECT_EQ(cues[i].text, c.cues[i].text) << i;
    }
  }
}

TEST(Events, WallClockTimesAsRfc3339) {
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339(1797485215223), "2026-12-17T05:26:55.223Z");
  EXPECT_EQ(rfc3339(951782400999), "2000-02-29T00:00:00.999Z");
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-12-17T05:26:55.223Z", 1797485215223},
           {"2026-12-17T05:26:55Z", 1797485215000},
           {"2026-12-17T05:26:55.2239Z", 1797485215223},
           {"2026-12-17T06:26:55.223+01:00", 1797485215223},
           {"2026-12-17T04:56:55.223-00:30", 1797485215223},
           {"2026-02-30T00:00:00Z", std::nullopt},
           {"2026-12-17T05:40:15.Z", std::nullopt},
           {"2026-12-17T05:40:15", std::nullopt},
           {"2026-12-17 05:26:55Z", 1797485215000},
           {"", std::nullopt},
           {"+026-12-17T05:40:15Z", std::nullopt},
       }) {
    EXPECT_EQ(parseRfc3339(c.text), c.ms) << c.text;
  }
}

}  // namespace
}  // namespace tapeloom::agent
