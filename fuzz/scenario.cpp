// A scenario file's bytes, front matter and body, through the loader a run
// uses. Besides surviving any input, the loader keeps two promises: a fault
// is reported with the file's path in front and, for the YAML, a line of the
// file; and a file saved with CRLF line ends (Notepad) loads exactly like its
// LF twin.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/support.h"
#include "internal/agent/scenario.h"

using namespace tapeloom;

namespace {

std::string withCrlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

auto fields(const agent::Rect& r) {
  return std::tie(r.x, r.y, r.w, r.h);
}

bool same(const std::optional<agent::Rect>& a, const std::optional<agent::Rect>& b) {
  return a.has_value() == b.has_value() && (!a || fields(*a) == fields(*b));
}

// Every field alike, the prompt too: the agent gets its lines ended in LF.
bool sameScenario(const agent::Scenario& lf, const agent::Scenario& crlf) {
  if (lf.window_layout.size() != crlf.window_layout.size()) return false;
  for (std::size_t i = 0; i < lf.window_layout.size(); ++i) {
    const agent::WindowLayout &a = lf.window_layout[i], &b = crlf.window_layout[i];
    if (std::tie(a.match, a.x, a.y, a.w, a.h) != std::tie(b.match, b.x, b.y, b.w, b.h))
      return false;
  }
  if (lf.social.has_value() != crlf.social.has_value()) return false;
  if (lf.social &&
      (lf.social->format != crlf.social->format || !same(lf.social->crop, crlf.social->crop)))
    return false;
  if (lf.virtual_display.has_value() != crlf.virtual_display.has_value()) return false;
  if (lf.virtual_display && (lf.virtual_display->w != crlf.virtual_display->w ||
                             lf.virtual_display->h != crlf.virtual_display->h))
    return false;
  return same(lf.capture_rect, crlf.capture_rect) &&
         std::tie(lf.output, lf.deadline_sec, lf.permission_mode, lf.allowed_tools, lf.mcp_config,
                  lf.pre, lf.post, lf.tail_ms, lf.model, lf.output_idx, lf.use_gdigrab, lf.cwd) ==
             std::tie(crlf.output, crlf.deadline_sec, crlf.permission_mode, crlf.allowed_tools,
                      crlf.mcp_config, crlf.pre, crlf.post, crlf.tail_ms, crlf.model,
                      crlf.output_idx, crlf.use_gdigrab, crlf.cwd) &&
         lf.prompt == crlf.prompt;
}

// A YAML fault names a line the file has: one more than its line feeds at
// most, the line after the last line feed.
void checkFault(const std::string& message, const std::string& path, std::string_view file) {
  fuzz::check(message.starts_with(path + ": ") || message.starts_with("read " + path + ": "),
              "a fault names the file first");
  const std::string yaml = path + ": parse yaml: line ";
  if (!message.starts_with(yaml)) return;
  std::size_t line = 0;
  const char* first = message.data() + yaml.size();
  std::from_chars(first, message.data() + message.size(), line);
  std::size_t lines = 1;
  for (const char c : file) lines += c == '\n';
  fuzz::check(line >= 1 && line <= lines, "a YAML fault names a line of the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir dir;
  static const std::string path = dir / "scenario.md";
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  fuzz::check(platform::writeFile(path, file).has_value(), "the scenario file is written");
  const auto lf = agent::Load(path);
  if (!lf) checkFault(lf.error().message(), path, file);

  if (file.find('\r') != std::string_view::npos) return 0;
  const std::string twin = withCrlf(file);
  fuzz::check(platform::writeFile(path, twin).has_value(), "the scenario file is written");
  const auto crlf = agent::Load(path);
  if (!crlf) checkFault(crlf.error().message(), path, twin);
  fuzz::check(lf.has_value() == crlf.has_value(), "a CRLF file loads like its LF twin");
  if (lf) fuzz::check(sameScenario(*lf, *crlf), "a CRLF file gives the same scenario");
  return 0;
}
