/*
 * Checks how a scenario file becomes a Scenario record, from the bytes around its delimiters to
 * the expanded paths and the trimmed prompt. One table calls splitFrontmatter directly; the other
 * tests go through Load or the keys it knows. The fixture's tests write a text into a folder of
 * their own, let Load read it back, and compare the record, the error message or the notes passed
 * to the callback. The cases sit in tables, with the failing row's text streamed into the
 * assertion. Tests that change the process's environment or its current folder put it back before
 * they end, since later tests in the same process share both.
 */
#include "internal/agent/scenario.h"
#include "internal/agent/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "internal/platform/env.h"
#include "internal/platform/fs.h"

namespace tapeloom::agent {
namespace {

namespace fs = std::filesystem;

// Gives a test a folder named after it, so two different tests can run in separate processes at
// once without touching each other's files. The files share fixed names such as fault.md, and only
// this folder keeps them apart.
class ScenarioFiles : public ::testing::Test {
 protected:
  // The name comes from the running test, which GoogleTest knows only while one runs, so the path
  // is built here and not in a static.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tapeloom-scenario-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed skips TearDown and leaves its folder behind; clearing it first keeps
    // old files from satisfying a test that expects one to be missing. Removing a folder that
    // isn't there is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs even when an ASSERT has left the test body early. The body's locals are destroyed before
  // it, so a test that changed the current folder has already left dir_ by now.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes as given and returns the path to pass to Load. Binary mode keeps Windows from
  // turning LF into CRLF, which the line-end tests depend on, and the length comes from the view,
  // so a NUL inside the content is written too. An existing file is replaced, which lets a loop
  // reuse one name; a subfolder in the name has to exist beforehand.
  std::string write(const std::string& name, std::string_view content) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file.
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
  }

  fs::path dir_;
};

// The opening "---" must be the first bytes after at most one byte-order mark, and one LF or CRLF
// right after it is dropped. The front matter ends at the first "---" that follows an LF and is
// itself followed by LF, CRLF or the end of the data.
TEST(SplitFrontmatter, FindsTheDelimitersByteForByte) {
  struct Case {
    std::string in;
    std::string frontmatter;  // "!" + message when the split must fail
    std::string body;
  };
  // In "---\n\n---\nb" the first LF belongs to the opener and the second introduces the closer,
  // leaving an empty front matter. "---\n---\nbody" has only the first LF, so no closer is found.
  // A space or a fourth dash after "---" makes the line ordinary text, and a lone CR doesn't end
  // it. In a CRLF file the last line keeps its CR, as in "a: 1\r", because only the LF counts as
  // part of the closer.
  const Case cases[] = {
      {"---\na: 1\n---\nbody\n", "a: 1", "body\n"},
      {"\xEF\xBB\xBF---\r\na: 1\r\n---\r\nbody\r\n", "a: 1\r", "body\r\n"},
      {"--- \na: 1\n---\nb", " \na: 1", "b"},
      {"---title: x\n---\nb", "title: x", "b"},
      {"---\n\n---\nb", "", "b"},
      {"---\na\n---", "a", ""},
      {"---\na\n---\n\n---\nmore\n", "a", "\n---\nmore\n"},
      {"---\na\n--- \n---\nb", "a\n--- ", "b"},
      {"---\na\n----\n---\r\nb", "a\n----", "b"},
      {"---\n---\nbody", "!missing closing frontmatter delimiter (---)", ""},
      {"---\na\n---\r", "!missing closing frontmatter delimiter (---)", ""},
      {"---\na\n---\rb", "!missing closing frontmatter delimiter (---)", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\na\n---\n", "!missing opening frontmatter delimiter (---)", ""},
      {" ---\na\n---\n", "!missing opening frontmatter delimiter (---)", ""},
      {"--", "!missing opening frontmatter delimiter (---)", ""},
      {"", "!missing opening frontmatter delimiter (---)", ""},
  };
  for (const Case& c : cases) {
    // The result holds views, not copies, so the input has to outlive it; c.in lives in the table,
    // whereas a temporary string here would leave them dangling.
    const auto got = splitFrontmatter(c.in);
    // The "!" is the table's own mark for a refusal and is cut off before comparing, so a row that
    // should succeed can't expect front matter starting with "!".
    if (c.frontmatter.starts_with('!')) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.frontmatter.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->frontmatter, c.frontmatter) << c.in;
      EXPECT_EQ(got->body, c.body) << c.in;
    }
  }
}

// Sets each field to something other than its default, so a key that was not read shows up. The
// keys prompt, Output and unknown match no field and must not disturb the load; no callback is
// passed, so their notes go nowhere.
TEST_F(ScenarioFiles, LoadsEveryField) {
  const std::string path = write("full.md", R"(---
output: $PATH/demo.mp4
deadline_sec: 90
permission_mode: acceptEdits
allowed_tools: [Read, Write]
mcp_config: ${TAPELOOM_TEST_MCP_DIR}/mcp.json
pre:
  - echo $PATH
  - Get-Date $(x) $env:TEMP $$
post: [echo bye]
window_layout:
  - {match: "@console", x: 10, y: 20, w: 800, h: 600}
  - match: Notepad
    x: -5
    y: 0
    w: 1
    h: 2
tail_ms: 250
model: $MODEL
output_idx: 2
capture_rect: {x: 1, y: 2, w: 3, h: 4}
virtual_display: {w: 1280, h: 720}
use_gdigrab: true
show_pointer: true
terminal: {font_size: 18, theme: light, columns: 100, rows: 30}
condense: {max_idle_ms: 1500}
gif: {width: 640, max_bytes: 5000000}
poster: true
title: "Hello: a phone's {view}"
typed_prompt: true
cwd: C:\demo\it's
social:
  format: shorts
  crop: {x: -1, y: 0, w: 100, h: 200}
prompt: ignored
Output: ignored
unknown: {nested: [1, 2]}
---

  Fix the bug.
---
Then stop.   
)");
  // Load refuses an mcp_config whose file is missing, so the file has to exist before the call.
  write("mcp.json", "{}");
  ASSERT_TRUE(platform::setEnv("TAPELOOM_TEST_MCP_DIR", dir_.string()));
  const auto s = Load(path);
  // Unset before the first assertion, because a failing ASSERT returns at once and would leave the
  // variable to later tests.
  platform::unsetEnv("TAPELOOM_TEST_MCP_DIR");
  // The streamed text is evaluated only when the assertion fails, so error() isn't asked of a
  // result that holds a record. The same holds for the other assertions that stream it.
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The expected path is built from the live value, since PATH differs from machine to machine.
  const std::string env = platform::lookupEnv("PATH").value_or("");
  EXPECT_EQ(s->output, env + "/demo.mp4");
  EXPECT_EQ(s->deadline_sec, 90);
  EXPECT_EQ(s->permission_mode, "acceptEdits");
  EXPECT_EQ(s->allowed_tools, (std::vector<std::string>{"Read", "Write"}));
  EXPECT_EQ(s->mcp_config, platform::absolutePath((dir_ / "mcp.json").string()));
  // The commands' references are left to their shell, which reads values as data.
  if (kCommandShell == platform::CommandShell::Sh) {
    // References are rewritten into the shell's braced form rather than replaced by values. A name
    // stops at the first character that can't be part of it, so "$env:TEMP" becomes "${env}:TEMP";
    // "$(" starts no name and stays as it is; "$$" comes out as one "$".
    EXPECT_EQ(s->pre, (std::vector<std::string>{"echo ${PATH}", "Get-Date $(x) ${env}:TEMP $"}));
  } else {
    // PowerShell reads an environment variable as ${env:NAME}. The name in "$env:TEMP" is again
    // just "env", hence the odd-looking "${env:env}:TEMP".
    EXPECT_EQ(s->pre,
              (std::vector<std::string>{"echo ${env:PATH}", "Get-Date $(x) ${env:env}:TEMP $"}));
  }
  EXPECT_EQ(s->post, (std::vector<std::string>{"echo bye"}));
  // Fatal, because the lines below index the vector and would read past its end if an entry were
  // missing.
  ASSERT_EQ(s->window_layout.size(), 2u);
  EXPECT_EQ(s->window_layout[0].match, "@console");
  EXPECT_EQ(s->window_layout[0].x, 10);
  EXPECT_EQ(s->window_layout[0].h, 600);
  EXPECT_EQ(s->window_layout[1].match, "Notepad");
  // Positions may be negative, as on a monitor to the left of the primary one; only the sizes have
  // to be above zero.
  EXPECT_EQ(s->window_layout[1].x, -5);
  EXPECT_EQ(s->tail_ms, 250);
  // Expansion covers the paths and the commands; a "$" in the model name is plain text.
  EXPECT_EQ(s->model, "$MODEL");
  EXPECT_EQ(s->output_idx, 2);
  ASSERT_TRUE(s->capture_rect.has_value());
  EXPECT_EQ(s->capture_rect->w, 3);
  ASSERT_TRUE(s->virtual_display.has_value());
  EXPECT_EQ(s->virtual_display->w, 1280);
  EXPECT_EQ(s->virtual_display->h, 720);
  EXPECT_TRUE(s->use_gdigrab);
  // Comparing the optional itself checks two things at once: an empty optional is not equal to
  // true, so the key must have been read and its value must be right.
  EXPECT_EQ(s->show_pointer, true);
  EXPECT_EQ(s->terminal.font_size, 18);
  EXPECT_EQ(s->terminal.theme, "light");
  EXPECT_EQ(s->terminal.columns, 100);
  EXPECT_EQ(s->terminal.rows, 30);
  ASSERT_TRUE(s->condense.has_value());
  EXPECT_EQ(s->condense->max_idle_ms, 1500);
  ASSERT_TRUE(s->gif.has_value());
  EXPECT_EQ(s->gif->width, 640);
  EXPECT_EQ(s->gif->fps, 10) << "the default for what the file leaves out";
  EXPECT_EQ(s->gif->max_bytes, 5000000);
  EXPECT_TRUE(s->poster);
  // The double quotes in the file are what let the title hold ": " and braces, which would mean
  // something to YAML in plain text.
  EXPECT_EQ(s->title, "Hello: a phone's {view}");
  EXPECT_TRUE(s->typed_prompt);
  // A plain YAML scalar has no escapes, so the backslashes and the apostrophe arrive as typed.
  EXPECT_EQ(s->cwd, "C:\\demo\\it's");
  ASSERT_TRUE(s->social.has_value());
  EXPECT_EQ(s->social->format, "shorts");
  ASSERT_TRUE(s->social->crop.has_value());
  EXPECT_EQ(s->social->crop->x, -1);
  // Trimming takes the blank line and the indent at the start and the spaces at the end. The "---"
  // inside the body stays, because the split stopped at the first closing delimiter.
  EXPECT_EQ(s->prompt, "Fix the bug.\n---\nThen stop.");
}

// How the agent shows its work: its tool calls with their output and its
// account hidden unless the file says otherwise; no key, or a null, keeps that.
TEST_F(ScenarioFiles, TheAgentShowsItsWorkAndHidesItsAccountByDefault) {
  // "~" and an empty value are both YAML's null, which leaves the field at its initial true. The
  // bare words are accepted in lower case, capitalised or in capitals.
  const struct {
    std::string keys;
    bool verbose, hide_account;
  } cases[] = {
      {"", true, true},
      {"verbose: false\n", false, true},
      {"hide_account: false\n", true, false},
      {"verbose: False\nhide_account: FALSE\n", false, false},
      {"verbose: ~\nhide_account:\n", true, true},
      {"verbose: true\nhide_account: true\n", true, true},
  };
  for (const auto& c : cases) {
    const auto s = Load(write("look.md", "---\noutput: o.mp4\n" + c.keys + "---\nGo."));
    ASSERT_TRUE(s.has_value()) << c.keys << s.error().message();
    EXPECT_EQ(s->verbose, c.verbose) << c.keys;
    EXPECT_EQ(s->hide_account, c.hide_account) << c.keys;
  }
}

// A null value counts as no value, and in deadline_sec a written 0 does too: 0 comes out as 600
// seconds. The null tail_ms comes out as 1500.
TEST_F(ScenarioFiles, FillsDefaultsAndLeavesNullsAtZero) {
  const auto s = Load(write("min.md",
                            "---\noutput: out.mp4\ndeadline_sec: 0\ntail_ms: ~\n"
                            "model:\ncapture_rect: null\nuse_gdigrab:\npre:\n---\nGo."));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->deadline_sec, 600);
  EXPECT_EQ(s->tail_ms, 1500);
  EXPECT_EQ(s->permission_mode, "dontAsk");
  EXPECT_EQ(s->completion, Completion::Prompt);
  EXPECT_EQ(s->model, "");
  EXPECT_FALSE(s->capture_rect.has_value());
  EXPECT_FALSE(s->social.has_value());
  EXPECT_FALSE(s->use_gdigrab);
  EXPECT_FALSE(s->show_pointer.has_value()) << "the platform decides";
  EXPECT_FALSE(s->terminal.font_size.has_value()) << "sized to the monitor";
  EXPECT_EQ(s->terminal.theme, "dark");
  EXPECT_FALSE(s->terminal.columns.has_value());
  EXPECT_FALSE(s->condense.has_value()) << "no condensed copy unless asked";
  EXPECT_FALSE(s->typed_prompt) << "the prompt is the agent's argument unless asked";
  // The word console in place of a rectangle sets a flag and leaves the rectangle empty, so code
  // that uses the crop has to look at both.
  const auto console = Load(
      write("console.md", "---\noutput: o.mp4\nsocial: {format: shorts, crop: console}\n---\nGo."));
  ASSERT_TRUE(console.has_value()) << console.error().message();
  EXPECT_TRUE(console->social->crop_console);
  EXPECT_FALSE(console->social->crop.has_value());
  // An empty mapping is enough to ask for the copy: the optional is set and its limit comes from
  // the default. Leaving the key out keeps the optional empty, as checked above.
  const auto asked = Load(write("condense.md", "---\noutput: o.mp4\ncondense: {}\n---\nGo."));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->condense->max_idle_ms, 2000);
  EXPECT_TRUE(s->pre.empty());
  EXPECT_EQ(s->output_idx, 0);

  // A negative index passes through defaults and validation unchanged, unlike the negative times,
  // which are refused.
  const auto neg = Load(write("neg.md", "---\noutput: o.mp4\noutput_idx: -2\n---\nGo."));
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->output_idx, -2);
}

// Load stops at the first fault it meets, so a row with two faults also fixes the order of the
// checks. Changing that order changes which message a user sees.
TEST_F(ScenarioFiles, ReportsEveryFaultWithThePathInFront) {
  struct Case {
    std::string content;
    std::string message;  // after "<path>: "
  };
  // In the first window_layout table both entries are wrong, and entry 0 is the one reported. An
  // entry of just {x: 1} lacks both a match and a size, and the match is asked for first. A null
  // entry is an entry with nothing filled in, not one that is skipped. Zero is not "use the
  // default" for font_size, max fps or the like: gif {fps: 0} is refused, although deadline_sec: 0
  // means 600. The body holding only U+3000, the ideographic space, counts as empty.
  const Case cases[] = {
      {"no front matter", "missing opening frontmatter delimiter (---)"},
      {"---\n---\nGo.\n", "missing closing frontmatter delimiter (---)"},
      {"---\n\n---\nGo.\n", "output is required"},
      {"---\noutput: $TAPELOOM_SURELY_UNSET_VARIABLE\n---\nGo.",
       "output \"$TAPELOOM_SURELY_UNSET_VARIABLE\": \"$TAPELOOM_SURELY_UNSET_VARIABLE\" names a "
       "variable that is not set"},
      // Refused before any folder is made for it: it would be /Videos/tapeloom.
      {"---\noutput: ${TAPELOOM_SURELY_UNSET_VARIABLE}/Videos/tapeloom/m.mp4\n---\nGo.",
       "output \"${TAPELOOM_SURELY_UNSET_VARIABLE}/Videos/tapeloom/m.mp4\": "
       "\"${TAPELOOM_SURELY_UNSET_VARIABLE}\" names a variable that is not set"},
      {"---\noutput: o.mp4\nmcp_config: $TAPELOOM_SURELY_UNSET_VARIABLE/mcp.json\n---\nGo.",
       "mcp_config \"$TAPELOOM_SURELY_UNSET_VARIABLE/mcp.json\": "
       "\"$TAPELOOM_SURELY_UNSET_VARIABLE\" names a variable that is not set"},
      {"---\nOutput: o.mp4\n---\nGo.", "output is required"},
      {"---\noutput: o.mp4\n---\n", "prompt body is required (markdown content after closing ---)"},
      {"---\noutput: videos/demo\n---\nGo.",
       "output needs a file extension that names the container, such as .mp4 (got "
       "\"videos/demo\")"},
      {"---\noutput: videos.v2/\n---\nGo.",
       "output needs a file extension that names the container, such as .mp4 (got "
       "\"videos.v2/\")"},
      {"---\noutput: o.mp4\n---", "prompt body is required (markdown content after closing ---)"},
      {"---\noutput: o.mp4\n---\n \n\u3000\n\n",
       "prompt body is required (markdown content after closing ---)"},
      {"---\noutput: o.mp4\nwindow_layout:\n  - {match: a, w: 0, h: 1}\n  - {w: 1, h: 1}\n---\nGo.",
       "window_layout[0]: w and h must be > 0"},
      {"---\noutput: o.mp4\nwindow_layout:\n  - {match: a, w: 1, h: 1}\n  - {match: b, w: 1, h: "
       "-1}\n---\nGo.",
       "window_layout[1]: w and h must be > 0"},
      {"---\noutput: o.mp4\nwindow_layout:\n  - {x: 1}\n---\nGo.",
       "window_layout[0]: match is required"},
      {"---\noutput: o.mp4\nwindow_layout:\n  - ~\n---\nGo.",
       "window_layout[0]: match is required"},
      {"---\noutput: o.mp4\nvirtual_display: {w: 1281, h: 720}\n---\nGo.",
       "virtual_display: w and h must be even numbers above 0 (got 1281x720)"},
      {"---\noutput: o.mp4\nvirtual_display: {w: 1280}\n---\nGo.",
       "virtual_display: w and h must be even numbers above 0 (got 1280x0)"},
      {"---\noutput: o.mp4\nvirtual_display: {w: -2, h: 2}\n---\nGo.",
       "virtual_display: w and h must be even numbers above 0 (got -2x2)"},
      {"---\noutput: o.mp4\ndeadline_sec: -5\n---\nGo.",
       "deadline_sec must be between 0 and 86400 (got -5)"},
      {"---\noutput: o.mp4\ndeadline_sec: 86401\n---\nGo.",
       "deadline_sec must be between 0 and 86400 (got 86401)"},
      {"---\noutput: o.mp4\ntail_ms: -1\n---\nGo.",
       "tail_ms must be between 0 and 600000 (got -1)"},
      {"---\noutput: o.mp4\ntail_ms: 9223372036854775\n---\nGo.",
       "tail_ms must be between 0 and 600000 (got 9223372036854775)"},
      {"---\noutput: o.mp4\nsocial: {format: reels}\n---\nGo.",
       "social.format: unknown social format \"reels\" \u2014 supported: shorts"},
      {"---\noutput: o.mp4\nsocial: {format: Shorts}\n---\nGo.",
       "social.format: unknown social format \"Shorts\" \u2014 supported: shorts"},
      {"---\noutput: o.mp4\nsocial: {crop: console}\n---\nGo.",
       "social.format is required \u2014 supported: shorts"},
      {"---\noutput: o.mp4\nsocial: {}\n---\nGo.",
       "social.format is required \u2014 supported: shorts"},
      {"---\noutput: o.mp4\ncwd: /x/a$TAPELOOM_SURELY_UNSET_VARIABLE\n---\nGo.",
       "cwd \"/x/a$TAPELOOM_SURELY_UNSET_VARIABLE\": \"$TAPELOOM_SURELY_UNSET_VARIABLE\" names a "
       "variable that is not set"},
      {"---\noutput: o.mp4\ncwd: /x/${}\n---\nGo.", "cwd \"/x/${}\": \"${}\" names no variable"},
      {"---\noutput: o.mp4\ncompletion: Hook\n---\nGo.",
       "completion must be \"prompt\" or \"hook\" (got \"Hook\")"},
      // The completion is read in its turn among the rules: after social, before terminal.
      {"---\noutput: o.mp4\ncompletion: Hook\nterminal: {font_size: 0}\n---\nGo.",
       "completion must be \"prompt\" or \"hook\" (got \"Hook\")"},
      {"---\noutput: o.mp4\ncompletion: Hook\nsocial: {format: reels}\n---\nGo.",
       "social.format: unknown social format \"reels\" \u2014 supported: shorts"},
      {"---\noutput: o.mp4\nterminal: {font_size: 0}\n---\nGo.",
       "terminal.font_size must be from 6 to 72 points (got 0)"},
      {"---\noutput: o.mp4\nterminal: {font_size: 73}\n---\nGo.",
       "terminal.font_size must be from 6 to 72 points (got 73)"},
      {"---\noutput: o.mp4\nterminal: {theme: blue}\n---\nGo.",
       "terminal.theme must be \"dark\" or \"light\" (got \"blue\")"},
      {"---\noutput: o.mp4\nterminal: {columns: 0}\n---\nGo.",
       "terminal.columns must be from 1 to 1000 (got 0)"},
      {"---\noutput: o.mp4\nterminal: {rows: -3}\n---\nGo.",
       "terminal.rows must be from 1 to 1000 (got -3)"},
      {"---\noutput: o.mp4\ncondense: {max_idle_ms: -1}\n---\nGo.",
       "condense.max_idle_ms must be from 500 to 600000 (got -1)"},
      {"---\noutput: o.mp4\ncondense: {max_idle_ms: 499}\n---\nGo.",
       "condense.max_idle_ms must be from 500 to 600000 (got 499)"},
      {"---\noutput: o.mp4\ngif: {width: 1}\n---\nGo.",
       "gif.width must be from 320 to 3840 (got 1)"},
      {"---\noutput: o.mp4\ngif: {fps: 0}\n---\nGo.", "gif.fps must be from 2 to 30 (got 0)"},
      {"---\noutput: o.mp4\ngif: {max_bytes: 10}\n---\nGo.",
       "gif.max_bytes must be from 100000 to 1000000000 (got 10)"},
  };
  for (const Case& c : cases) {
    const std::string path = write("fault.md", c.content);
    const auto s = Load(path);
    ASSERT_FALSE(s.has_value()) << c.content;
    EXPECT_EQ(s.error().message(), path + ": " + c.message) << c.content;
    // The fault is wrapped, not rewritten: the outer message adds the path, and the cause keeps
    // the bare text. Fatal, as the next line follows the pointer.
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().cause()->message(), c.message);
  }
}

// An unknown key is a note and not a fault, so these files load. Key names are case-sensitive,
// which is why Output beside output is unknown rather than a duplicate.
TEST_F(ScenarioFiles, TellsEachUnknownKeyWithTheNearestKnownOne) {
  struct Case {
    std::string frontmatter;
    std::vector<std::string> notes;  // after "<path>: "
  };
  const Case cases[] = {
      {"output: o.mp4\n", {}},
      {"output: o.mp4\ndeadline_secs: 5\n",
       {"line 3: unknown key \"deadline_secs\" is ignored; did you mean deadline_sec?"}},
      {"output: o.mp4\ncompletion_mode: hook\n",
       {"line 3: unknown key \"completion_mode\" is ignored; did you mean completion?"}},
      {"output: o.mp4\nterminal: {fontsize: 20, theme: light}\n",
       {"line 3: unknown key \"terminal.fontsize\" is ignored; did you mean terminal.font_size?"}},
      {"output: o.mp4\nwindow_layout:\n  - {match: a, w: 1, h: 1, X: 5}\n",
       {"line 4: unknown key \"window_layout[0].X\" is ignored; did you mean window_layout[0].x?"}},
      {"output: o.mp4\nsocial: {format: shorts, crop: {x: 0, y: 0, w: 2, hh: 2}}\n",
       {"line 3: unknown key \"social.crop.hh\" is ignored; did you mean social.crop.h?"}},
      {"Output: o.mp4\noutput: o.mp4\nunknown: {nested: [1]}\n",
       {"line 2: unknown key \"Output\" is ignored; did you mean output?",
        "line 4: unknown key \"unknown\" is ignored"}},
  };
  for (const Case& c : cases) {
    const std::string path = write("keys.md", "---\n" + c.frontmatter + "---\nGo.");
    std::vector<std::string> notes;
    // The callback gets a view, and emplace_back makes a string of its own from it, so nothing
    // here relies on the view outliving the call.
    const auto s = Load(path, [&](std::string_view n) { notes.emplace_back(n); });
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // The misspelt deadline_secs: 5 must leave the deadline at its default: the suggestion is
    // told, not applied.
    EXPECT_EQ(s->deadline_sec, 600) << c.frontmatter;
    std::vector<std::string> want;
    for (const std::string& n : c.notes) want.push_back(path + ": " + n);
    // Comparing the whole list checks the order and the number of the notes too; the first row
    // expects none.
    EXPECT_EQ(notes, want) << c.frontmatter;
  }
}

// The keys the loader says it knows are the ones it takes without a word.
TEST_F(ScenarioFiles, ScenarioKeysAreTheKeysTheLoaderTakes) {
  const std::vector<std::string> keys = scenarioKeys();
  // Guards the loop below, which would pass without checking anything if the list came back empty.
  ASSERT_NE(std::ranges::find(keys, "deadline_sec"), keys.end());
  EXPECT_EQ(std::ranges::find(keys, "prompt"), keys.end()) << "the body is the prompt";
  for (const std::string& key : keys) {
    // The key is written with a null value, which fits a field of whatever type. For output itself
    // the file then gives the key twice and is refused, so the test looks at the notes and not at
    // whether Load succeeded.
    const std::string path = write("known.md", "---\noutput: o.mp4\n" + key + ":\n---\nGo.");
    std::vector<std::string> notes;
    const auto s = Load(path, [&](std::string_view n) { notes.emplace_back(n); });
    // notes.front() is evaluated only when the assertion fails, that is, when there is a first
    // note to show.
    EXPECT_TRUE(notes.empty()) << key << ": " << notes.front();
  }
}

// A misspelt key is often why a file is refused; the note comes all the same.
TEST_F(ScenarioFiles, TellsUnknownKeysOfAFileItRefuses) {
  const std::string path = write("typo.md", "---\noutptu: o.mp4\n---\nGo.");
  std::vector<std::string> notes;
  // The notes come through the callback while Load runs, so they are there to compare although s
  // holds only an error.
  const auto s = Load(path, [&](std::string_view n) { notes.emplace_back(n); });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), path + ": output is required");
  EXPECT_EQ(notes, std::vector<std::string>{
                       path + ": line 2: unknown key \"outptu\" is ignored; did you mean output?"});
}

// The agent runs in a folder of its own: mcp_config is taken from the folder
// tapeloom runs in, as output and cwd are, and handed to it whole.
TEST_F(ScenarioFiles, McpConfigIsFoundFromTapeloomsFolderAndMustExist) {
  // A folder whose name ends in .json: the path exists, so the check has to tell a file from a
  // folder and not just find something there.
  fs::create_directories(dir_ / "work" / "folder.json");
  write("work/mcp.json", "{}");
  // Remembers the current folder when it is constructed, so it must be declared before the folder
  // is changed. Its destructor runs on an early return from an ASSERT as well, and before TearDown
  // deletes dir_, which Windows would refuse while the process is in it.
  const struct Back {
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(dir_);
  struct Case {
    std::string mcp_config;
    std::string want;  // the path the agent gets, or "!" and the refusal
  };
  const std::string here = platform::absolutePath(dir_.string());
  // The result is absolute and also tidied: "./work/../work/mcp.json" comes out the same as
  // "work/mcp.json". The refusals quote the value from the file first and then the full path that
  // was tried. The row for the missing file stops after ": " because the system's own wording
  // follows.
  const Case cases[] = {
      {"work/mcp.json", platform::pathJoin({here, "work", "mcp.json"})},
      {"./work/../work/mcp.json", platform::pathJoin({here, "work", "mcp.json"})},
      {here + "/work/mcp.json", platform::pathJoin({here, "work", "mcp.json"})},
      {"work/nope.json",
       "!mcp_config \"work/nope.json\": " + platform::pathJoin({here, "work", "nope.json"}) + ": "},
      {"work/folder.json",
       "!mcp_config \"work/folder.json\": " + platform::pathJoin({here, "work", "folder.json"}) +
           " is not a file"},
  };
  for (const Case& c : cases) {
    const std::string path =
        write("mcp.md", "---\noutput: o.mp4\nmcp_config: " + c.mcp_config + "\n---\nGo.");
    const auto s = Load(path);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(s.has_value()) << c.mcp_config;
      // Only the start is compared, since the text for a missing file differs between systems.
      EXPECT_TRUE(s.error().message().starts_with(path + ": " + c.want.substr(1)))
          << s.error().message();
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->mcp_config, c.want);
    }
  }
}

// The reader converts nothing to make a value fit: a quoted number is text, a single command is
// not a list of one, and yes, no and 1 are not booleans.
TEST_F(ScenarioFiles, RejectsYamlThatDoesNotFitTheRecord) {
  struct Case {
    std::string frontmatter;
    std::string mentions;  // a part of the reader's message
  };
  // 9223372036854775808 is one more than the largest int64, so it is refused rather than wrapped
  // round. Faults inside a list or mapping are named by their path, as in pre[0] or
  // capture_rect.w. The nesting limit also applies under x, a key that no field reads. The rows
  // that expect just "line" are broken YAML, where no field can be named.
  const Case cases[] = {
      {"deadline_sec: soon", "deadline_sec"},
      {"deadline_sec: 1.5", "deadline_sec"},
      {"deadline_sec: \"600\"", "deadline_sec"},
      {"deadline_sec: 9223372036854775808", "deadline_sec"},
      {"tail_ms: [1]", "tail_ms"},
      {"output: [a, b]", "output"},
      {"model: {a: 1}", "model"},
      {"pre: echo hi", "pre"},
      {"pre: [[nested]]", "pre[0]"},
      {"use_gdigrab: maybe", "use_gdigrab"},
      {"use_gdigrab: 'true'", "use_gdigrab"},
      {"terminal: dark", "terminal"},
      {"condense: yes", "condense"},
      {"gif: [1]", "gif"},
      {"poster: 1", "poster"},
      {"typed_prompt: yes", "typed_prompt"},
      {"social: {format: shorts, crop: consoles}", "social.crop"},
      {"terminal: {font_size: large}", "terminal.font_size"},
      {"show_pointer: no", "show_pointer"},
      {"verbose: no", "verbose"},
      {"hide_account: 'false'", "hide_account"},
      {"capture_rect: 5", "capture_rect"},
      {"capture_rect: {w: x}", "capture_rect.w"},
      {"window_layout: [5]", "window_layout[0]"},
      {"window_layout: [{match: a, w: wide}]", "window_layout[0].w"},
      {"social: {format: shorts, crop: [1]}", "social.crop"},
      {"output: a\noutput: b", "\"output\" is given twice"},
      {"capture_rect: {x: 1, x: 2}", "\"x\" is given twice"},
      {"- just\n- a list", "mapping"},
      {"plain text", "mapping"},
      {"output: [unclosed", "line"},
      {"a: b: c", "line"},
      {"x: " + std::string(10000, '[') + std::string(10000, ']'), "nested deeper than 500 levels"},
      {"x: " +
           [] {
             // Builds a mapping 3000 levels deep with each brace closed, so its depth is the only
             // thing wrong with it.
             std::string deep;
             for (int i = 0; i < 3000; ++i) deep += "{a: ";
             return deep + "1" + std::string(3000, '}');
           }(),
       "nested deeper than 500 levels"},
  };
  for (const Case& c : cases) {
    const std::string path = write("yaml.md", "---\n" + c.frontmatter + "\n---\nGo.");
    const auto s = Load(path);
    ASSERT_FALSE(s.has_value()) << c.frontmatter;
    const std::string& msg = s.error().message();
    // The prefix matters: these texts mostly leave out output, so a bad value that slipped through
    // would still be refused, but with "output is required" and no "parse yaml: ".
    EXPECT_TRUE(msg.starts_with(path + ": parse yaml: ")) << msg;
    EXPECT_NE(msg.find(c.mentions), std::string::npos) << msg;
  }
}

// Notepad saves with CRLF (and often a byte-order mark); such a file must load
// exactly like its LF twin, whatever key comes last in the front matter.
TEST_F(ScenarioFiles, CrlfFilesLoadLikeTheirLfTwins) {
  const std::string head = "---\noutput: o.mp4\ncwd: work dir\n";
  // Each entry takes its turn as the last line of the front matter, because the split leaves that
  // line's CR in place. The kinds of value differ, plain, number, boolean, quoted and nested,
  // since a stray CR would harm each in its own way.
  const std::string lasts[] = {
      "model: opus-4",
      "output: demo.mp4",
      "deadline_sec: 5",
      "use_gdigrab: true",
      "permission_mode: \"plan \\\"x\\\"\"",
      "window_layout:\n  - match: Notes\n    w: 800\n    h: 600",
  };
  // Puts a CR before each LF. Both arms of the choice are made strings so that they have one type.
  const auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  for (const std::string& last : lasts) {
    // When the last line is itself an output, only the first four characters of head, "---\n", are
    // kept; with the whole head the key would be given twice and the file refused.
    const std::string lf = head.substr(0, last.starts_with("output") ? 4 : head.size()) + last +
                           "\n---\nDo it.\n\n- then this\n- and that\n";
    // The LF file's record is the yardstick, so it has to load before its twins are compared with
    // it.
    const auto want = Load(write("lf.md", lf));
    ASSERT_TRUE(want.has_value()) << last << ": " << want.error().message();
    for (const std::string& bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
      const auto got = Load(write("crlf.md", bom + crlf(lf)));
      ASSERT_TRUE(got.has_value()) << last << ": " << got.error().message();
      EXPECT_EQ(got->output, want->output) << last;
      EXPECT_EQ(got->cwd, want->cwd) << last;
      EXPECT_EQ(got->model, want->model) << last;
      EXPECT_EQ(got->permission_mode, want->permission_mode) << last;
      EXPECT_EQ(got->deadline_sec, want->deadline_sec) << last;
      EXPECT_EQ(got->use_gdigrab, want->use_gdigrab) << last;
      ASSERT_EQ(got->window_layout.size(), want->window_layout.size()) << last;
      // Only the window_layout row has an entry to look at; its h is the last value before the
      // closing delimiter and the one a leftover CR would reach.
      if (!want->window_layout.empty()) {
        EXPECT_EQ(got->window_layout[0].h, 600);
      }
      // Compared with a literal and not with the twin, so a mistake made in both loads would still
      // show.
      EXPECT_EQ(got->prompt, "Do it.\n\n- then this\n- and that") << "the agent gets LF";
    }
  }
}

// A CR is a line end only before an LF; alone it is text of the prompt, which
// the Windows launch carries as it is.
TEST_F(ScenarioFiles, PromptLineEndsAreLfWhateverTheFiles) {
  struct Case {
    std::string body;
    std::string prompt;
  };
  // The conversion is a single pass: in "a\r\r\nb" the second CR goes with the LF and the first
  // stays, which leaves "a\r\nb". Running it again would take that CR as well and change the
  // prompt.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb"},   {"a\r\n\r\nb", "a\n\nb"}, {"a\nb\r\nc", "a\nb\nc"},
      {"a\rb\r\nc", "a\rb\nc"}, {"a\r\r\nb", "a\r\nb"},   {"a\rb", "a\rb"},
  };
  for (const std::string& bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
    for (const Case& c : cases) {
      // The front matter has CRLF in each row while the body varies, so the way the first lines
      // end must not decide how the body is read.
      const auto s = Load(write("body.md", bom + "---\r\noutput: o.mp4\r\n---\r\n" + c.body));
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->prompt, c.prompt) << c.body;
    }
  }
}

// The line a YAML fault is reported on is the file's own line.
TEST_F(ScenarioFiles, YamlFaultsNameTheLineOfTheFile) {
  struct Case {
    std::string content;
    std::string line;
  };
  const Case cases[] = {
      {"---\noutput: o.mp4\ndeadline_sec: soon\n---\nGo.", "line 3: "},
      {"\xEF\xBB\xBF---\r\noutput: o\r\n\r\ntail_ms: [1]\r\n---\r\nGo.", "line 4: "},
      {"---\noutput: o.mp4\npre: [unclosed\n---\nGo.", "line 4"},
      {"---\na: 1\nsocial: {format: x}\nsocial: {format: y}\n---\nGo.", "line 4: "},
      {"---title: x\noutput: [a]\n---\nGo.", "line 2: "},
      // A quote left open runs on to the closing delimiter, LF or CRLF.
      {"---\noutput: \"a.mp4\n---\nGo.", "line 3: a quoted value is still open"},
      {"---\r\noutput: 'a.mp4\r\ncwd: w\r\n---\r\nGo.", "line 4: a quoted value is still open"},
      {"---\noutput: \"a\n\n---\nGo.", "line 4: a quoted value is still open"},
  };
  for (const Case& c : cases) {
    const std::string path = write("line.md", c.content);
    const auto s = Load(path);
    ASSERT_FALSE(s.has_value()) << c.content;
    const std::string want = path + ": parse yaml: " + c.line;
    EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
  }
}

// Every mapping of the document is checked for keys given twice, also those
// that no field reads, and also through quoting or an alias.
TEST_F(ScenarioFiles, RefusesAKeyGivenTwiceInAnyMapping) {
  // Keys are compared by the text they stand for: b and "b" are the same key, and *name repeats k
  // because the anchor &name marks that word. The space before the colon keeps the colon out of
  // the alias's name.
  const std::string faults[] = {
      "foo: {k: 1, k: 2}",
      "foo:\n  - bar:\n      k: 1\n      k: 2",
      "unknown: [{a: 1}, {b: 1, \"b\": 2}]",
      "x: &name k\nfoo: {k: 1, *name : 2}",
      "social: {format: shorts, crop: {x: 1, y: 2, x: 3}}",
  };
  for (const std::string& f : faults) {
    const auto s = Load(write("dup.md", "---\noutput: o.mp4\n" + f + "\n---\nGo."));
    ASSERT_FALSE(s.has_value()) << f;
    EXPECT_NE(s.error().message().find(" is given twice"), std::string::npos)
        << s.error().message();
  }
  // A repeat counts only within one mapping, so k may appear in two neighbouring ones.
  const std::string fine[] = {
      "foo: {k: 1}\nbar: {k: 2}", "foo: [{k: 1}, {k: 2}]",
      "foo: {[a]: 1, [a]: 2}",  // keys that are lists have no text to compare
  };
  for (const std::string& f : fine) {
    const auto s = Load(write("nodup.md", "---\noutput: o.mp4\n" + f + "\n---\nGo."));
    EXPECT_TRUE(s.has_value()) << f << ": " << s.error().message();
  }
}

// A NUL would cut the Windows command line short without a word, and the
// agent's shell would expand a quote, "$" or a backtick in the sentinel path.
TEST_F(ScenarioFiles, RefusesTextThatCannotReachTheAgentIntact) {
  struct Case {
    std::string content;
    std::string message;
  };
  // The tail shared by the NUL messages; the field's name goes in front, with an index for an
  // entry of a list.
  const std::string nul = " holds a NUL character, which no command line or path can carry";
  // The first row adds its NUL as a char, because a literal with one inside would end there when
  // made into a string. The other NULs are the YAML escape \0, so they appear only once the value
  // is decoded. The cwd is checked after expansion: "a$$b" has become "a$b" by then, and that is
  // the text the message shows. In "a$ b" the "$" starts no name, so it is kept and then refused.
  const Case cases[] = {
      {std::string("---\noutput: o.mp4\n---\nFirst") + '\0' + "second", "prompt" + nul},
      {"---\noutput: o.mp4\nmodel: \"opus\\0x\"\n---\nGo.", "model" + nul},
      {"---\noutput: o.mp4\nallowed_tools: [Bash, \"W\\0\"]\n---\nGo.", "allowed_tools[1]" + nul},
      {"---\noutput: o.mp4\nmcp_config: \"a\\0.json\"\n---\nGo.", "mcp_config" + nul},
      {"---\noutput: o.mp4\npost: [ok, ok, \"rm \\0\"]\n---\nGo.", "post[2]" + nul},
      {"---\noutput: \"o\\0.mp4\"\n---\nGo.", "output" + nul},
      {"---\noutput: o.mp4\ncwd: \"/tmp/it's (1)\"\n---\nGo.", ""},
      {"---\noutput: o.mp4\ncwd: ${PATH}/w\n---\nGo.", ""},  // a set variable's value is checked
      {"---\noutput: o.mp4\ncwd: /tmp/a$$b\n---\nGo.",
       "cwd \"/tmp/a$b\" holds \"$\", which the agent's shell would expand in the completion "
       "command"},
      {"---\noutput: o.mp4\ncwd: '/tmp/a\"b'\n---\nGo.",
       "cwd \"/tmp/a\\\"b\" holds \"\\\"\", which the agent's shell would expand in the "
       "completion command"},
      {"---\noutput: o.mp4\ncwd: /tmp/`x`\n---\nGo.",
       "cwd \"/tmp/`x`\" holds \"`\", which the agent's shell would expand in the completion "
       "command"},
      {"---\noutput: o.mp4\ncwd: '/tmp/a\\b'\n---\nGo.",
       "cwd \"/tmp/a\\\\b\" holds \"\\\\\", which the completion command writes as \"/\""},
      {"---\noutput: o.mp4\ncwd: /tmp/a$ b\n---\nGo.",
       "cwd \"/tmp/a$ b\" holds \"$\", which the agent's shell would expand in the completion "
       "command"},
  };
  for (const Case& c : cases) {
    const std::string path = write("fields.md", c.content);
    const auto s = Load(path);
    // An empty message marks a row that must load: apostrophes, spaces and brackets in a cwd are
    // allowed.
    if (c.message.empty()) {
      EXPECT_TRUE(s.has_value()) << c.content;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.content;
    EXPECT_EQ(s.error().message(), path + ": " + c.message);
  }
}

// Integers may carry a sign and be written in hexadecimal or octal: +0x1F is 31 and 0o17 is 15.
TEST_F(ScenarioFiles, AcceptsYamlIntegerAndBooleanSpellings) {
  const auto s = Load(write("spell.md",
                            "---\noutput: 123.5\ndeadline_sec: +0x1F\ntail_ms: 0o17\n"
                            "output_idx: -9223372036854775808\nuse_gdigrab: True\n---\nGo."));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // A text field takes the scalar as it is written, so a value that looks like a number is not
  // reformatted. It also passes the check for an extension, with ".5" as the extension.
  EXPECT_EQ(s->output, "123.5");
  EXPECT_EQ(s->deadline_sec, 31);
  EXPECT_EQ(s->tail_ms, 15);
  // The lowest int64 has no positive counterpart, so a reader that parsed the digits first and
  // negated afterwards would overflow here.
  EXPECT_EQ(s->output_idx, INT64_MIN);
  EXPECT_TRUE(s->use_gdigrab);
}

// A file that can't be read is reported as "read <path>: ", while faults in its content start with
// the path itself.
TEST_F(ScenarioFiles, ReadErrorNamesThePathAsPassed) {
  const std::string path = (dir_ / "missing.md").string();
  const auto s = Load(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("read " + path + ": ")) << s.error().message();
  EXPECT_TRUE(s.error().code()) << "the operating system's error stays reachable";

  // On Linux a folder can be opened for reading and fails only at the first read, so this case
  // needs the read to be checked and not just the opening.
  const auto dir = Load(dir_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message().starts_with("read " + dir_.string() + ": "));
}

// Whatever the bytes, Load answers with a record or an error: no crash, no hang.
TEST_F(ScenarioFiles, SurvivesHostileInput) {
  // The first two would exhaust the stack of a reader that recursed without a limit. The next two
  // use aliases: a list that contains itself, and lists that multiply when their aliases are
  // followed. The row of raw bytes is given its length because it starts with a NUL.
  std::vector<std::string> inputs = {
      "---\n" + std::string(100000, '[') + "\n---\nGo.",
      "---\n" + std::string(100000, '{') + "\n---\nGo.",
      "---\na: &a [*a, *a]\n---\nGo.",
      "---\na: &x [1]\nb: &y [*x, *x, *x, *x]\nc: [*y, *y, *y, *y]\npre: *x\n---\nGo.",
      "---\n" + std::string("\0\xff\xfe\t\r", 5) + "\n---\nGo.",
      "---\n%YAML 9.9\n---\n---\nGo.",
      "---\n!!binary x: 1\n---\nGo.",
  };
  // A text close to a real scenario, so that a few small edits still get past the split and reach
  // the code behind it.
  const std::string seed =
      "---\noutput: o.mp4\nwindow_layout:\n  - {match: \"@console\", x: 1, w: 2, h: 3}\n"
      "social: {format: shorts, crop: {x: 1}}\npre: [\"a\", 'b']\n---\nGo $HOME\n";
  // The seed is fixed and the numbers are taken from the engine directly, whose sequence the C++
  // standard prescribes; the distributions may differ between libraries. A failing input therefore
  // comes back on the next run.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 400; ++i) {
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          // Removes one to four bytes; near the end erase takes what is left.
          s.erase(at, 1 + rng() % 4);
          break;
        default:
          // The literal holds 17 characters that mean something to YAML, and the 17 in the index
          // has to follow if one is added or removed.
          s.insert(at, 1, "[]{}:-\n \"'&*!|>#%"[rng() % 17]);
      }
      // Keeps the text from being empty, since the next edit takes a remainder by its size and
      // division by zero is undefined.
      if (s.empty()) s.push_back('-');
    }
    inputs.push_back(s);
  }
  for (const std::string& in : inputs) {
    const auto s = Load(write("hostile.md", in));
    // A record that came back has passed validation, so these two required fields can't be empty.
    if (s.has_value()) {
      EXPECT_FALSE(s->output.empty());
      EXPECT_FALSE(s->prompt.empty());
    } else {
      EXPECT_FALSE(s.error().message().empty());
    }
  }
}

// The examples people copy from load, each with the completion it says it uses.
TEST(ScenarioExamples, EveryShippedScenarioLoads) {
  // The Windows examples' videos and working folders lie under %USERPROFILE%
  // and %LOCALAPPDATA%, which are unset elsewhere and would refuse them.
  struct Restore {
    std::vector<std::string> unset;
    ~Restore() {
      for (const std::string& name : unset) platform::unsetEnv(name);
    }
  } restore;
  for (const auto& [name, value] :
       {std::pair{"LOCALAPPDATA", "/home/u/AppData/Local"}, std::pair{"USERPROFILE", "/home/u"},
        std::pair{"HOME", "/home/u"}}) {
    // A value the machine already has is kept, and is not put on the list to be unset.
    if (platform::lookupEnv(name).has_value()) continue;
    ASSERT_TRUE(platform::setEnv(name, value));
    restore.unset.emplace_back(name);
  }
  // Completion is Prompt unless a file says otherwise, so each of these files has to ask for the
  // hook itself.
  const std::pair<const char*, Completion> examples[] = {
      {"hello-world.md", Completion::Hook},          {"linux-demo.md", Completion::Hook},
      {"refactor-with-layout.md", Completion::Hook}, {"second-monitor.md", Completion::Hook},
      {"wine-real-agent-demo.md", Completion::Hook}, {"linux-hello-world.md", Completion::Hook},
  };
  for (const auto& [name, completion] : examples) {
    const auto s = Load(platform::pathJoin({TAPELOOM_SCENARIO_DIR, name}));
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().message();
    EXPECT_EQ(s->completion, completion) << name;
    EXPECT_FALSE(s->prompt.empty()) << name;
  }
  auto listed = platform::listDir(TAPELOOM_SCENARIO_DIR);
  ASSERT_TRUE(listed.has_value());
  // The names above are distinct and each has just been loaded from this folder, so equal counts
  // mean the folder holds nothing else.
  EXPECT_EQ(listed->size(), std::size(examples)) << "a new example belongs in the list above";
}

// The Linux package ships the linux-*.md examples: their paths may name only
// what a Linux login has (HOME), not Windows' USERPROFILE or LOCALAPPDATA,
// which would be empty there.
TEST(ScenarioExamples, LinuxExamplesNameOnlyLinuxVariables) {
  auto listed = platform::listDir(TAPELOOM_SCENARIO_DIR);
  ASSERT_TRUE(listed.has_value());
  // Matches "$NAME" and "${NAME" with the name as group 1. The closing brace is not part of the
  // match, which is why the exception below is spelt "${NAME" without one.
  const std::regex reference(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*))");
  // Counted so that the test can't pass by finding no file with the linux- prefix.
  int linux_examples = 0;
  for (const platform::DirEntry& entry : *listed) {
    const std::string& name = entry.name;
    if (!name.starts_with("linux-")) continue;
    ++linux_examples;
    // Read as raw text and not through Load, so references in the file's comments are looked at as
    // well.
    const auto text = platform::readFile(platform::pathJoin({TAPELOOM_SCENARIO_DIR, name}));
    ASSERT_TRUE(text.has_value()) << name;
    // The iterator points into text and reference, so both have to stay alive through the loop;
    // the default-made end marks that there are no more matches.
    for (std::sregex_iterator it(text->begin(), text->end(), reference), end; it != end; ++it) {
      if ((*it)[0].str() == "$NAME" || (*it)[0].str() == "${NAME") continue;  // the comment's
      EXPECT_EQ((*it)[1].str(), "HOME") << name;
    }
  }
  EXPECT_GE(linux_examples, 2);
}

}  // namespace
}  // namespace tapeloom::agent
