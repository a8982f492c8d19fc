#include "internal/agent/scenario.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "internal/agent/workspace.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {
namespace {

// The edits that make one name the other, letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t swap = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, swap});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key a misspelt one most likely meant: a slip of a letter or two,
// another letter case, or a word added to or dropped from its end
// (completion_mode); "" when none is that near.
std::string nearestKey(std::string_view unknown, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = std::string::npos;
  for (const std::string& k : known) {
    const std::size_t d = editDistance(unknown, k);
    const std::string_view shorter = unknown.size() < k.size() ? unknown : std::string_view(k);
    const std::string_view longer = unknown.size() < k.size() ? std::string_view(k) : unknown;
    const bool near =
        d <= std::max<std::size_t>(2, k.size() / 3) ||
        (shorter.size() >= 4 && editDistance(longer.substr(0, shorter.size()), shorter) == 0);
    if (near && d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// A member's key as a mapping's chain of comparisons sees it. A key that none
// of them takes has been compared with every key the mapping knows, so the
// "did you mean" is chosen among those: a key added to a chain is known without
// a second list to keep beside it.
class Key {
 public:
  explicit Key(std::string name) : name_(std::move(name)) {}
  // Where a field's name is wanted, the key is the text it is.
  operator const std::string&() const { return name_; }
  const std::string& name() const { return name_; }
  bool operator==(std::string_view known) const {
    compared_.emplace_back(known);
    taken_ = taken_ || name_ == known;
    return name_ == known;
  }
  bool taken() const { return taken_; }
  const std::vector<std::string>& compared() const { return compared_; }

 private:
  std::string name_;
  mutable std::vector<std::string> compared_;
  mutable bool taken_ = false;
};

constexpr std::string_view kFrontMatter = "the front matter";

// A key that no field reads, named with its mapping's ("terminal.fontsize"),
// and the known key it most likely meant ("" when none is near) among those
// of its mapping.
struct UnknownKey {
  int line = 0;
  std::string key;
  std::string nearest;
  std::vector<std::string> known;
};

// Decoding the front matter into the record. yaml-cpp builds the tree; the rules
// for what each field accepts are ours, so that a wrong type is an error rather
// than a silent conversion.
class Decoder {
 public:
  // `completion` gets the completion as the file names it, which Load reads
  // in its turn among the rules.
  Status scenario(const YAML::Node& doc, Scenario& s, std::string& completion) {
    if (doc.IsNull()) return {};
    return mapping(doc, std::string(kFrontMatter),
                   [&](const Key& key, const YAML::Node& v) -> Status {
                     if (key == "output") return text(v, key, s.output);
                     if (key == "deadline_sec") return integer(v, key, s.deadline_sec);
                     if (key == "permission_mode") return text(v, key, s.permission_mode);
                     if (key == "allowed_tools") return texts(v, key, s.allowed_tools);
                     if (key == "mcp_config") return text(v, key, s.mcp_config);
                     if (key == "pre") return texts(v, key, s.pre);
                     if (key == "post") return texts(v, key, s.post);
                     if (key == "window_layout") return layouts(v, key, s.window_layout);
                     if (key == "tail_ms") return integer(v, key, s.tail_ms);
                     if (key == "model") return text(v, key, s.model);
                     if (key == "output_idx") return integer(v, key, s.output_idx);
                     if (key == "capture_rect") return optionalRect(v, key, s.capture_rect);
                     if (key == "use_gdigrab") return boolean(v, key, s.use_gdigrab);
                     if (key == "cwd") return text(v, key, s.cwd);
                     if (key == "social") return social(v, key, s.social);
                     if (key == "title") return text(v, key, s.title);
                     if (key == "virtual_display") return size(v, key, s.virtual_display);
                     if (key == "completion") return text(v, key, completion);
                     if (key == "show_pointer") return optionalBoolean(v, key, s.show_pointer);
                     if (key == "terminal") return terminal(v, key, s.terminal);
                     if (key == "verbose") return boolean(v, key, s.verbose);
                     if (key == "hide_account") return boolean(v, key, s.hide_account);
                     if (key == "condense") return condense(v, key, s.condense);
                     if (key == "gif") return gif(v, key, s.gif);
                     if (key == "poster") return boolean(v, key, s.poster);
                     if (key == "typed_prompt") return boolean(v, key, s.typed_prompt);
                     return {};
                   });
  }

  // Keys that no field reads, in the order of the file: older files may hold
  // keys this tapeloom does not know, so they are not an error.
  std::vector<UnknownKey> unknown;

 private:
  using Field = std::function<Status(const Key& key, const YAML::Node& value)>;

  static std::string where(const YAML::Node& n) {
    const YAML::Mark m = n.Mark();
    return m.line >= 0 ? "line " + std::to_string(m.line + 1) + ": " : "";
  }

  static std::unexpected<Error> wrongType(const YAML::Node& n, const std::string& field,
                                          std::string_view want) {
    std::string got;
    if (n.IsScalar()) {
      got = "\"" + n.Scalar() + "\"";
    } else if (n.IsSequence()) {
      got = "a list";
    } else {
      got = "a mapping";
    }
    return fail(where(n) + field + ": " + got + " is not " + std::string(want));
  }

  // Calls field for every member; keys given twice were refused before decoding.
  Status mapping(const YAML::Node& n, const std::string& field, const Field& each) {
    if (!n.IsMap()) return wrongType(n, field, "a mapping");
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      if (!key.IsScalar()) continue;  // no field has a non-text name
      const Key k(key.Scalar());
      if (auto st = each(k, kv.second); !st) return st;
      if (k.taken()) continue;
      const auto named = [&](const std::string& name) {
        return field == kFrontMatter || name.empty() ? name : field + "." + name;
      };
      unknown.push_back({.line = key.Mark().line + 1,
                         .key = named(k.name()),
                         .nearest = named(nearestKey(k.name(), k.compared())),
                         .known = k.compared()});
    }
    return {};
  }

  static bool quoted(const YAML::Node& n) { return n.Tag() == "!"; }

  static Status text(const YAML::Node& n, const std::string& field, std::string& out) {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return wrongType(n, field, "text");
    out = n.Scalar();
    return {};
  }

  static Status integer(const YAML::Node& n, const std::string& field, std::int64_t& out) {
    if (n.IsNull()) return {};
    if (!n.IsScalar() || quoted(n)) return wrongType(n, field, "an integer");
    std::string_view s = n.Scalar();
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    }
    // from_chars takes no sign of its own, so the magnitude is read unsigned and
    // the range checked by hand (the most negative value has no positive twin).
    std::uint64_t mag = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || mag > limit) {
      return wrongType(n, field, "an integer");
    }
    out = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return {};
  }

  static Status boolean(const YAML::Node& n, const std::string& field, bool& out) {
    if (n.IsNull()) return {};
    if (n.IsScalar() && !quoted(n)) {
      const std::string& s = n.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") {
        out = true;
        return {};
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        out = false;
        return {};
      }
    }
    return wrongType(n, field, "true or false");
  }

  static Status optionalBoolean(const YAML::Node& n, const std::string& field,
                                std::optional<bool>& out) {
    if (n.IsNull()) return {};
    bool value = false;
    if (auto st = boolean(n, field, value); !st) return st;
    out = value;
    return {};
  }

  static Status texts(const YAML::Node& n, const std::string& field,
                      std::vector<std::string>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return wrongType(n, field, "a list");
    out.clear();
    for (std::size_t i = 0; i < n.size(); ++i) {
      std::string item;
      if (auto st = text(n[i], field + "[" + std::to_string(i) + "]", item); !st) return st;
      out.push_back(std::move(item));
    }
    return {};
  }

  Status rect(const YAML::Node& n, const std::string& field, Rect& r) {
    return mapping(n, field, [&](const Key& key, const YAML::Node& v) -> Status {
      const std::string name = field + "." + key.name();
      if (key == "x") return integer(v, name, r.x);
      if (key == "y") return integer(v, name, r.y);
      if (key == "w") return integer(v, name, r.w);
      if (key == "h") return integer(v, name, r.h);
      return {};
    });
  }

  Status optionalRect(const YAML::Node& n, const std::string& field, std::optional<Rect>& out) {
    if (n.IsNull()) return {};
    Rect r;
    if (auto st = rect(n, field, r); !st) return st;
    out = r;
    return {};
  }

  Status size(const YAML::Node& n, const std::string& field, std::optional<Size>& out) {
    if (n.IsNull()) return {};
    Size z;
    auto st = mapping(n, field, [&](const Key& key, const YAML::Node& v) -> Status {
      if (key == "w") return integer(v, field + ".w", z.w);
      if (key == "h") return integer(v, field + ".h", z.h);
      return {};
    });
    if (!st) return st;
    out = z;
    return {};
  }

  Status layouts(const YAML::Node& n, const std::string& field, std::vector<WindowLayout>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return wrongType(n, field, "a list");
    out.clear();
    for (std::size_t i = 0; i < n.size(); ++i) {
      const std::string entry = field + "[" + std::to_string(i) + "]";
      WindowLayout l;
      if (!n[i].IsNull()) {
        auto st = mapping(n[i], entry, [&](const Key& key, const YAML::Node& v) -> Status {
          const std::string name = entry + "." + key.name();
          if (key == "match") return text(v, name, l.match);
          if (key == "x") return integer(v, name, l.x);
          if (key == "y") return integer(v, name, l.y);
          if (key == "w") return integer(v, name, l.w);
          if (key == "h") return integer(v, name, l.h);
          return {};
        });
        if (!st) return st;
      }
      out.push_back(std::move(l));
    }
    return {};
  }

  Status terminal(const YAML::Node& n, const std::string& field, TerminalConfig& out) {
    if (n.IsNull()) return {};
    // A number given is checked, even one that reads as "nothing" elsewhere.
    const auto number = [&](const YAML::Node& v, const std::string& name,
                            std::optional<std::int64_t>& to) -> Status {
      if (v.IsNull()) return {};
      std::int64_t value = 0;
      if (auto st = integer(v, name, value); !st) return st;
      to = value;
      return {};
    };
    return mapping(n, field, [&](const Key& key, const YAML::Node& v) -> Status {
      if (key == "font_size") return number(v, field + ".font_size", out.font_size);
      if (key == "theme") return text(v, field + ".theme", out.theme);
      if (key == "columns") return number(v, field + ".columns", out.columns);
      if (key == "rows") return number(v, field + ".rows", out.rows);
      return {};
    });
  }

  // condense: {} (or with every member null) asks for the copy with the default.
  Status condense(const YAML::Node& n, const std::string& field,
                  std::optional<CondenseConfig>& out) {
    if (n.IsNull()) return {};
    CondenseConfig c{.max_idle_ms = kDefaultMaxIdleMs};
    auto st = mapping(n, field, [&](const Key& key, const YAML::Node& v) -> Status {
      if (key == "max_idle_ms") return integer(v, field + ".max_idle_ms", c.max_idle_ms);
      return {};
    });
    if (!st) return st;
    out = c;
    return {};
  }

  Status gif(const YAML::Node& n, const std::string& field, std::optional<GifConfig>& out) {
    if (n.IsNull()) return {};
    GifConfig g;
    auto st = mapping(n, field, [&](const Key& key, const YAML::Node& v) -> Status {
      if (key == "width") return integer(v, field + ".width", g.width);
      if (key == "fps") return integer(v, field + ".fps", g.fps);
      if (key == "max_bytes") return integer(v, field + ".max_bytes", g.max_bytes);
      return {};
    });
    if (!st) return st;
    out = g;
    return {};
  }

  Status social(const YAML::Node& n, const std::string& field, std::optional<SocialConfig>& out) {
    if (n.IsNull()) return {};
    SocialConfig c;
    auto st = mapping(n, field, [&](const Key& key, const YAML::Node& v) -> Status {
      if (key == "format") return text(v, field + ".format", c.format);
      if (key == "crop") {
        if (v.IsScalar() && !quoted(v) && v.Scalar() == "console") {
          c.crop_console = true;
          return {};
        }
        return optionalRect(v, field + ".crop", c.crop);
      }
      return {};
    });
    if (!st) return st;
    out = std::move(c);
    return {};
  }
};

// A key given twice in any mapping of the document is an error, also in parts
// that no field reads. yaml-cpp's tree keeps only one of the two, so the check
// runs over the parser's events, where aliases are not expanded either.
class DuplicateKeys : public YAML::EventHandler {
 public:
  std::string found;  // the first duplicate, as a message

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { leaf(m, "null"); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    leaf(m, it != anchors_.end() ? std::optional(it->second) : std::nullopt);
  }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = value;
    leaf(m, value);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(m, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(m, true);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Level {
    bool is_map = false;
    bool at_key = true;
    std::set<std::string> keys;
  };

  // A node that is a key of the enclosing mapping is checked when it starts;
  // the mapping moves on from key to value (or back) when the node ends.
  void check(const YAML::Mark& m, const std::optional<std::string>& key) {
    if (stack_.empty() || !stack_.back().is_map || !stack_.back().at_key || !key) return;
    if (!stack_.back().keys.insert(*key).second && found.empty()) {
      found =
          "line " + std::to_string(m.line + 1) + ": mapping key \"" + *key + "\" is given twice";
    }
  }
  void done() {
    if (!stack_.empty() && stack_.back().is_map) stack_.back().at_key = !stack_.back().at_key;
  }
  void leaf(const YAML::Mark& m, const std::optional<std::string>& key) {
    check(m, key);
    done();
  }
  void open(const YAML::Mark& m, bool is_map) {
    check(m, std::nullopt);  // a mapping or list as a key has no text to compare
    stack_.push_back({.is_map = is_map});
  }
  void close() {
    if (!stack_.empty()) stack_.pop_back();
    done();
  }

  std::vector<Level> stack_;
  std::map<YAML::anchor_t, std::string> anchors_;
};

// The depth at which yaml-cpp stops reading (its DepthGuard).
constexpr int kMaxYamlDepth = 500;

Status decodeYaml(std::string_view frontmatter, std::size_t first_line, Scenario& s,
                  std::string& completion, std::vector<UnknownKey>& unknown) {
  // Blank lines in front make the reader's line numbers those of the file, and
  // a final line break ends the last line: a CRLF file's front matter ends in a
  // carriage return, which yaml-cpp would otherwise keep in the last value. A
  // line break before the end of the text lets yaml-cpp close a quoted value
  // that has no closing quote; the document-end marker after it is where the
  // closing --- stands, and a quote still open there is an error.
  const std::string text = std::string(first_line, '\n') + std::string(frontmatter) + "\n...\n";
  const auto closing_line =
      static_cast<int>(first_line + std::ranges::count(frontmatter, '\n') + 1);
  // yaml-cpp reports every problem by throwing; nothing of it may pass this point.
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DuplicateKeys dups;
    parser.HandleNextDocument(dups);
    if (!dups.found.empty()) return fail(dups.found);
    const YAML::Node doc = YAML::Load(text);
    Decoder decoder;
    auto st = decoder.scenario(doc, s, completion);
    unknown = std::move(decoder.unknown);
    return st;
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp gives up past this depth and calls it "bad file".
    return fail("line " + std::to_string(e.mark.line + 1) + ", column " +
                std::to_string(e.mark.column + 1) + ": nested deeper than " +
                std::to_string(kMaxYamlDepth) + " levels");
  } catch (const YAML::Exception& e) {
    if (e.mark.line == closing_line && e.msg == YAML::ErrorMsg::DOC_IN_SCALAR) {
      return fail(
          "line " + std::to_string(closing_line + 1) +
          ": a quoted value is still open at the closing --- (its closing quote is missing)");
    }
    std::string msg = e.what();
    constexpr std::string_view kPrefix = "yaml-cpp: error at ";
    if (msg.starts_with(kPrefix)) msg.erase(0, kPrefix.size());
    return fail(msg);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::vector<std::string> scenarioKeys() {
  // A key that no field has is compared with every one that does.
  YAML::Node probe(YAML::NodeType::Map);
  probe["\x01"] = YAML::Node();
  Scenario s;
  std::string completion;
  Decoder decoder;
  if (!decoder.scenario(probe, s, completion) || decoder.unknown.size() != 1) return {};
  return decoder.unknown.front().known;
}

tapeloom::Expected<Frontmatter> splitFrontmatter(std::string_view data) {
  if (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (!data.starts_with("---")) return fail("missing opening frontmatter delimiter (---)");
  std::string_view rest = data.substr(3);
  if (rest.starts_with('\r')) rest.remove_prefix(1);
  if (rest.starts_with('\n')) rest.remove_prefix(1);

  const std::size_t n = rest.size();
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (rest[i] != '\n' || rest.substr(i + 1, 3) != "---") continue;
    const std::size_t after = i + 4;
    const bool closes = after == n || rest[after] == '\n' ||
                        (rest[after] == '\r' && after + 1 < n && rest[after + 1] == '\n');
    if (!closes) continue;
    std::string_view body = rest.substr(after);
    if (body.starts_with('\r')) body.remove_prefix(1);
    if (body.starts_with('\n')) body.remove_prefix(1);
    return Frontmatter{rest.substr(0, i), body};
  }
  return fail("missing closing frontmatter delimiter (---)");
}

namespace {

std::vector<std::pair<std::string, const std::string*>> textFields(const Scenario& s) {
  std::vector<std::pair<std::string, const std::string*>> fields = {
      {"output", &s.output},
      {"permission_mode", &s.permission_mode},
      {"mcp_config", &s.mcp_config},
      {"model", &s.model},
      {"cwd", &s.cwd},
      {"prompt", &s.prompt}};
  const auto list = [&](const std::string& name, const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i)
      fields.emplace_back(name + "[" + std::to_string(i) + "]", &items[i]);
  };
  list("allowed_tools", s.allowed_tools);
  list("pre", s.pre);
  list("post", s.post);
  for (std::size_t i = 0; i < s.window_layout.size(); ++i)
    fields.emplace_back("window_layout[" + std::to_string(i) + "].match",
                        &s.window_layout[i].match);
  if (s.social) fields.emplace_back("social.format", &s.social->format);
  fields.emplace_back("terminal.theme", &s.terminal.theme);
  return fields;
}

// An editor's CRLF would otherwise end every prompt line the agent gets in a
// carriage return on Linux. A lone CR is text the prompt holds, not a line end.
std::string lfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

}  // namespace

void applyDefaults(Scenario& s) {
  if (s.deadline_sec == 0) s.deadline_sec = 600;
  if (s.permission_mode.empty()) s.permission_mode = "dontAsk";
  if (s.tail_ms == 0) s.tail_ms = 1500;
  if (s.terminal.theme.empty()) s.terminal.theme = "dark";
}

Status expandEnv(Scenario& s) {
  // A part of a path lost to an unset variable would pass every later check
  // and put the video, the agent or its trust entry somewhere else:
  // ${USERPROFILE}/Videos on Linux would become a folder at the root.
  for (const auto& [name, field] :
       {std::pair{"output", &s.output}, std::pair{"mcp_config", &s.mcp_config},
        std::pair{"cwd", &s.cwd}}) {
    auto value = platform::expandSetReferences(*field);
    if (!value) return fail(name + (" " + text::quote(*field)), std::move(value.error()));
    *field = std::move(*value);
  }
  // The shell expands the commands' references itself, so that a value is
  // data to it and never code.
  for (std::string& cmd : s.pre) cmd = platform::shellReferences(cmd, kCommandShell);
  for (std::string& cmd : s.post) cmd = platform::shellReferences(cmd, kCommandShell);
  return {};
}

Status resolveMcpConfig(Scenario& s) {
  if (s.mcp_config.empty()) return {};
  const std::string path = platform::absolutePath(s.mcp_config);
  auto info = platform::statPath(path);
  if (!info) {
    return fail("mcp_config " + text::quote(s.mcp_config) + ": " + path, std::move(info.error()));
  }
  if (!info->is_regular) {
    return fail("mcp_config " + text::quote(s.mcp_config) + ": " + path + " is not a file");
  }
  s.mcp_config = path;
  return {};
}

namespace {

// The file's names for the completion; none given is "prompt".
tapeloom::Expected<Completion> completionNamed(std::string_view name) {
  if (name.empty() || name == "prompt") return Completion::Prompt;
  if (name == "hook") return Completion::Hook;
  return fail("completion must be \"prompt\" or \"hook\" (got " + text::quote(name) + ")");
}

// validate's rules in their order; `completion` is how reading the file's
// completion went, which has its place among them.
Status checkRules(const Scenario& s, const Status& completion) {
  if (s.output.empty()) return fail("output is required");
  // FFmpeg chooses the container by the extension: without one the capture
  // would fail only once everything else had started.
  if (platform::extension(s.output).size() < 2) {
    return fail("output needs a file extension that names the container, such as .mp4 (got " +
                text::quote(s.output) + ")");
  }
  if (s.prompt.empty()) return fail("prompt body is required (markdown content after closing ---)");
  for (std::size_t i = 0; i < s.window_layout.size(); ++i) {
    const WindowLayout& l = s.window_layout[i];
    const std::string entry = "window_layout[" + std::to_string(i) + "]";
    if (l.match.empty()) return fail(entry + ": match is required");
    if (l.w <= 0 || l.h <= 0) return fail(entry + ": w and h must be > 0");
  }
  // A negative time ended the run at once, or recorded a tail of nothing; one
  // of centuries never ended it. Neither is what anyone means.
  if (s.deadline_sec < 0 || s.deadline_sec > kMaxDeadlineSec) {
    return fail("deadline_sec must be between 0 and " + std::to_string(kMaxDeadlineSec) + " (got " +
                std::to_string(s.deadline_sec) + ")");
  }
  if (s.tail_ms < 0 || s.tail_ms > kMaxTailMs) {
    return fail("tail_ms must be between 0 and " + std::to_string(kMaxTailMs) + " (got " +
                std::to_string(s.tail_ms) + ")");
  }
  if (const auto& social = s.social) {
    // Refused here, not after the whole recording has been made for it.
    if (social->format.empty()) {
      return fail("social.format is required \u2014 supported: " + std::string(kSocialShorts));
    }
    if (social->format != kSocialShorts) {
      return fail("social.format: unknown social format " + text::quote(social->format) +
                  " \u2014 supported: " + std::string(kSocialShorts));
    }
  }
  if (!completion) return completion;
  const TerminalConfig& t = s.terminal;
  if (const auto points = t.font_size;
      points && (*points < kMinFontSize || *points > kMaxFontSize)) {
    return fail("terminal.font_size must be from " + std::to_string(kMinFontSize) + " to " +
                std::to_string(kMaxFontSize) + " points (got " + std::to_string(*points) + ")");
  }
  if (t.theme != "dark" && t.theme != "light") {
    return fail("terminal.theme must be \"dark\" or \"light\" (got " + text::quote(t.theme) + ")");
  }
  for (const auto& [name, value] : {std::pair{"columns", t.columns}, std::pair{"rows", t.rows}}) {
    if (value && (*value < 1 || *value > 1000)) {
      return fail(std::string("terminal.") + name + " must be from 1 to 1000 (got " +
                  std::to_string(*value) + ")");
    }
  }
  if (s.condense &&
      (s.condense->max_idle_ms < kMinMaxIdleMs || s.condense->max_idle_ms > kMaxMaxIdleMs)) {
    return fail("condense.max_idle_ms must be from " + std::to_string(kMinMaxIdleMs) + " to " +
                std::to_string(kMaxMaxIdleMs) + " (got " + std::to_string(s.condense->max_idle_ms) +
                ")");
  }
  if (const auto& g = s.gif) {
    const struct {
      const char* name;
      std::int64_t value, min, max;
    } bounds[] = {{"width", g->width, 320, 3840},
                  {"fps", g->fps, 2, 30},
                  {"max_bytes", g->max_bytes, 100000, 1000000000}};
    for (const auto& b : bounds) {
      if (b.value < b.min || b.value > b.max) {
        return fail(std::string("gif.") + b.name + " must be from " + std::to_string(b.min) +
                    " to " + std::to_string(b.max) + " (got " + std::to_string(b.value) + ")");
      }
    }
  }
  // FFmpeg's H.264 encoder takes only even sizes, and a screen needs some.
  if (const auto& d = s.virtual_display;
      d && (d->w <= 0 || d->h <= 0 || d->w % 2 != 0 || d->h % 2 != 0)) {
    return fail("virtual_display: w and h must be even numbers above 0 (got " +
                std::to_string(d->w) + "x" + std::to_string(d->h) + ")");
  }
  // Windows ends a command line at a NUL, so the rest of the prompt and every
  // flag after it would be lost without a word; no field may hold one.
  for (const auto& [name, value] : textFields(s)) {
    if (value->find('\0') != std::string::npos) {
      return fail(name + " holds a NUL character, which no command line or path can carry");
    }
  }
  if (auto st = checkAgentCwd(s.cwd); !st) return st;
  return {};
}

}  // namespace

Status validate(const Scenario& s) {
  return checkRules(s, {});
}

Status checkAgentCwd(std::string_view cwd) {
  // The agent is asked to run echo done > "<folder>/.tapeloom-done": inside
  // double quotes its shell would still expand these, and write elsewhere.
  if (const std::size_t at = cwd.find_first_of("\"$`"); at != std::string_view::npos) {
    return fail("cwd " + text::quote(cwd) + " holds " + text::quote(cwd.substr(at, 1)) +
                ", which the agent's shell would expand in the completion command");
  }
  // The command carries a Windows path with "/" for "\"; in a POSIX path a
  // "\" is part of a name, and the agent would write where none is.
  if (cwd.starts_with('/') && cwd.find('\\') != std::string_view::npos) {
    return fail("cwd " + text::quote(cwd) + " holds " + text::quote("\\") +
                ", which the completion command writes as \"/\"");
  }
  return {};
}

tapeloom::Expected<Scenario> Load(const std::string& path, const Progress& notes) {
  // Opening a FIFO waits for a writer and reading a device may never end, and
  // a Ctrl+C is only noted for the main flow, which would never get back to
  // it: such a path is refused before it is opened. A folder is left to the
  // read to report.
  if (const auto info = platform::statPath(path); info && !info->is_regular && !info->is_dir)
    return fail("read " + path, Error("not a regular file (a FIFO, socket or device)"));
  auto data = platform::readFile(path);
  if (!data) return fail("read " + path, std::move(data.error()));
  auto parts = splitFrontmatter(*data);
  if (!parts) return fail(path, std::move(parts.error()));

  Scenario s;
  std::string completion;
  const std::string_view before(data->data(), parts->frontmatter.data() - data->data());
  const auto first_line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::vector<UnknownKey> unknown;
  Status decoded = decodeYaml(parts->frontmatter, first_line, s, completion, unknown);
  // Said before any refusal: a misspelt key is often why the file is refused
  // ("outptu" leaves output unset).
  if (notes) {
    for (const UnknownKey& k : unknown) {
      notes(path + ": line " + std::to_string(k.line) + ": unknown key " + text::quote(k.key) +
            " is ignored" + (k.nearest.empty() ? "" : "; did you mean " + k.nearest + "?"));
    }
  }
  if (!decoded) return fail(path, Error::wrap("parse yaml", std::move(decoded.error())));
  s.prompt = lfLineEnds(text::trimSpace(parts->body));
  applyDefaults(s);
  if (auto st = expandEnv(s); !st) return fail(path, std::move(st.error()));
  Status named;
  if (auto mode = completionNamed(completion)) {
    s.completion = *mode;
  } else {
    named = std::unexpected(std::move(mode.error()));
  }
  if (auto st = checkRules(s, named); !st) return fail(path, std::move(st.error()));
  if (auto st = resolveMcpConfig(s); !st) return fail(path, std::move(st.error()));
  return s;
}

}  // namespace tapeloom::agent
