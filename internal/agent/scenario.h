#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/progress.h"
#include "internal/copies/orders.h"
#include "internal/platform/error.h"

namespace tapeloom::agent {

// The copies' orders, and the rectangle they crop by, are the copies' own;
// the scenario holds them as they are.
using copies::CondenseConfig;
using copies::GifConfig;
using copies::kDefaultMaxIdleMs;
using copies::kMaxMaxIdleMs;
using copies::kMinMaxIdleMs;
using copies::kSocialShorts;
using copies::Rect;
using copies::SocialConfig;

// One placement rule: "@console" names the agent's console, any other text is
// looked for in the titles of visible top-level windows.
struct WindowLayout {
  std::string match;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
};

struct Size {
  std::int64_t w = 0;
  std::int64_t h = 0;
};

// How the agent's terminal looks (X11: xterm's font and colours, and the
// agent's own theme to match). Load sets the theme: the file's or the default.
struct TerminalConfig {
  // Points; nothing: the size at which the monitor holds about 100 columns.
  std::optional<std::int64_t> font_size;
  std::string theme;  // "dark" or "light"
  // The console's size in characters; nothing: what its layout makes it.
  std::optional<std::int64_t> columns, rows;
};

inline constexpr std::int64_t kMinFontSize = 6, kMaxFontSize = 72;

// How the run learns that the agent has finished: Prompt asks it, in a
// paragraph after the prompt, to run a command; Hook has its Stop hook say so,
// and the prompt reaches it as written.
enum class Completion { Prompt, Hook };

struct Scenario {
  std::string output;
  std::int64_t deadline_sec = 0;
  std::string permission_mode;
  std::vector<std::string> allowed_tools;
  std::string mcp_config;
  std::vector<std::string> pre;
  std::vector<std::string> post;
  std::vector<WindowLayout> window_layout;
  std::int64_t tail_ms = 0;
  std::string model;
  std::int64_t output_idx = 0;
  std::optional<Rect> capture_rect;
  bool use_gdigrab = false;
  std::string cwd;
  std::optional<SocialConfig> social;
  // Shown at the top of the social copy; "" for none.
  std::string title;
  // A private display of this size for the whole run (Linux); one of
  // 1920x1080 is used without it when there is no display at all.
  std::optional<Size> virtual_display;
  Completion completion = Completion::Prompt;  // the file's "prompt" or "hook"
  // The mouse pointer in the video; nothing: the platform's way (hidden on
  // X11, where it would sit in the middle of every frame; drawn on Windows).
  std::optional<bool> show_pointer;
  TerminalConfig terminal;
  // The agent shows each tool call with its output (its --verbose), not a
  // line that counts them.
  bool verbose = true;
  // The agent's header leaves out the account's e-mail and organisation (its
  // IS_DEMO=1, meant for recorded sessions).
  bool hide_account = true;
  std::optional<CondenseConfig> condense;
  std::optional<GifConfig> gif;
  bool poster = false;  // a PNG of the final screen beside the video
  // The agent starts with an empty input, into which the prompt is typed as a
  // person would, rather than getting it as its argument.
  bool typed_prompt = false;
  std::string prompt;  // the body, trimmed; never read from the front matter
};

// The longest wait a scenario may ask for: a day, and a tail of ten minutes.
inline constexpr std::int64_t kMaxDeadlineSec = 24 * 3600;
inline constexpr std::int64_t kMaxTailMs = 10 * 60 * 1000;

// Reads a scenario file: front matter split, YAML decoded, defaults filled,
// environment references expanded, result validated. Each key that no field
// reads is told to `notes`, with the known key it most likely meant, whether
// the file loads or not.
tapeloom::Expected<Scenario> Load(const std::string& path, const Progress& notes = {});

// The keys of the front matter, in the order the loader reads them: the names
// its fields answer to, not a list kept beside them.
std::vector<std::string> scenarioKeys();

struct Frontmatter {
  std::string_view frontmatter;
  std::string_view body;
};
tapeloom::Expected<Frontmatter> splitFrontmatter(std::string_view data);

void applyDefaults(Scenario& s);
// A reference in a path (output, mcp_config, cwd) to a variable that is not
// set is an error, naming it; pre and post leave their references to their
// shell.
Status expandEnv(Scenario& s);
Status validate(const Scenario& s);

// Every path of a scenario is taken from the folder tapeloom runs in. The
// agent runs in a folder of its own, so mcp_config becomes absolute for it,
// and a file that is not there is refused before anything starts.
Status resolveMcpConfig(Scenario& s);

// A working folder is refused when the agent's shell would expand part of the
// completion command's path: a double quote, "$" or a backtick.
Status checkAgentCwd(std::string_view cwd);

}  // namespace tapeloom::agent
