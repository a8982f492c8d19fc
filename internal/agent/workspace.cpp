#include "internal/agent/workspace.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/agent/progress.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {
namespace {

// The agent writes its file with its members in the order they came, as
// JavaScript keeps them; a sorted copy would reorder the whole file on every
// run.
using Json = nlohmann::ordered_json;

// Another program (the agent) owns the file and may rewrite it at any moment;
// a change seen between the read and the rename means reading and merging again.
constexpr int kTrustAttempts = 5;
// Another tapeloom run updates it for a few milliseconds; 10 s is plenty.
constexpr int kTrustLockWaits = 500;

// The file is written back indented, each level's indent on every line below
// it, by a writer that recurses once per level: a file nested thousands deep
// would take memory by the square of its depth, and then the whole stack. The
// agent's own file is a few levels deep.
constexpr std::size_t kMaxTrustDepth = 512;

// How deep arrays and objects nest in a JSON text; brackets inside strings do
// not count. Text that is no JSON at all is left for the parser to report.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool sameFile(const tapeloom::Expected<platform::FileInfo>& a,
              const tapeloom::Expected<platform::FileInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->size == b->size && a->mtime_ns == b->mtime_ns);
}

void markTrusted(Json& doc, const std::vector<std::string>& keys) {
  Json& projects = doc["projects"];
  if (!projects.is_object()) projects = Json::object();
  for (const std::string& key : keys) {
    Json& project = projects[key];
    if (!project.is_object()) project = Json::object();
    project["hasTrustDialogAccepted"] = true;
    if (!project.contains("projectOnboardingSeenCount")) project["projectOnboardingSeenCount"] = 1;
  }
}

// Reads the file as nlohmann would, except that a number with a fraction or
// an exponent, or past 64 bits, is kept as written: a double would turn
// 12345678901234567890123 into 1.2345678901234568e+22. It stands in the tree
// as a string that begins with the marker and is put back by keptNumbers.
class NumberKeepingParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  NumberKeepingParser(Json& root, std::string marker)
      : json_sax_dom_parser(root), marker_(std::move(marker)) {}

  bool number_float(number_float_t, const string_t& lexeme) {
    string_t marked = marker_ + lexeme;
    return string(marked);
  }

 private:
  std::string marker_;
};

// A marker no file holds by chance: a control character and a fresh nonce.
std::string numberMarker() {
  std::random_device random;
  std::string marker = "\x01tapeloom-number-";
  for (int i = 0; i < 4; ++i) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
    marker += hex;
  }
  return marker + ":";
}

// Puts the numbers back where the dump wrote their marked strings.
std::string keptNumbers(const std::string& text, std::string_view marker) {
  // The dump writes the control character as \u0001.
  const std::string quoted = "\"\\u0001" + std::string(marker.substr(1));
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(quoted, from)) != std::string::npos;) {
    const std::size_t start = at + quoted.size();
    const std::size_t end = text.find('"', start);
    out.append(text, from, at - from);
    out.append(text, start, end - start);
    from = end + 1;
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string defaultAgentCwd() {
  std::string base = platform::lookupEnv("LOCALAPPDATA").value_or("");
  if (base.empty()) base = userCacheDir();
  return platform::pathJoin({base, "tapeloom", "agent-cwd"});
}

tapeloom::Expected<std::size_t> emptyFolder(const std::string& dir, std::string_view keep) {
  auto entries = platform::listDir(dir);
  if (!entries) return fail("list " + dir, std::move(entries.error()));
  std::size_t removed = 0;
  for (const platform::DirEntry& e : *entries) {
    if (e.name == keep) continue;
    const std::string path = platform::pathJoin({dir, e.name});
    if (e.is_dir) {
      if (auto inner = emptyFolder(path, ""); !inner) return std::unexpected(inner.error());
      if (auto st = platform::removeDir(path); !st) return fail("remove " + path, st.error());
    } else if (auto st = platform::removeFile(path); !st) {
      return fail("remove " + path, st.error());
    }
    ++removed;
  }
  return removed;
}

std::string completionCommand(std::string_view sentinel) {
  std::string path(sentinel);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return "echo done > \"" + path + "\"";
}

std::string completionParagraph(std::string_view sentinel) {
  return "\n\n---\n"
         "COMPLETION SIGNAL: when \u2014 and only when \u2014 you have finished every step above\n"
         "(including restoring the model), run this exact command as your final action:\n"
         "\n"
         "    " +
         completionCommand(sentinel) +
         "\n"
         "\n"
         "Do not run it any earlier. After it succeeds you are done.";
}

std::string appendCompletionInstruction(std::string_view prompt, std::string_view sentinel) {
  return std::string(prompt) + completionParagraph(sentinel);
}

namespace {

// A path in the form of the agent's Read and Edit rules: "//" before an
// absolute path; a Windows path in its POSIX form (C:\x becomes /c/x).
std::string editRulePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.size() >= 2 && out[1] == ':' && std::isalpha(static_cast<unsigned char>(out[0]))) {
    out = "/" +
          std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])))) +
          out.substr(2);
  }
  return "/" + out;
}

}  // namespace

std::vector<std::string> completionPermissions(std::string_view sentinel,
                                               std::string_view physical_sentinel) {
  std::vector<std::string> rules;
  for (const std::string_view path : {sentinel, physical_sentinel}) {
    if (path.find_first_of("*?[]{}") != std::string_view::npos) return {};
    std::string rule = "Edit(" + editRulePath(path) + ")";
    if (std::find(rules.begin(), rules.end(), rule) == rules.end())
      rules.push_back(std::move(rule));
  }
  return rules;
}

Status ensureTrusted(const std::string& cwd) {
  auto home = platform::homeDir();
  if (!home) return std::unexpected(std::move(home.error()));
  return ensureTrustedFile(platform::pathJoin({*home, ".claude.json"}), cwd, [] {});
}

Status ensureTrustedFile(const std::string& path, const std::string& cwd,
                         const std::function<void()>& before_commit) {
  // A dotfile kept elsewhere and linked into the home folder is updated where
  // it lives: renaming over the link would replace it with a plain copy.
  const std::string target = platform::realPath(path).value_or(path);
  const std::string tmp = target + ".tapeloom.tmp";
  // The agent looks its folder up by the physical path (links resolved, no
  // trailing separator); the folder as written keeps its entries too.
  std::vector<std::string> keys = trustKeys(cwd);
  for (std::string& k : trustKeys(physicalFolder(cwd))) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }

  // Runs at once update the same file: one at a time, or one's entry could be
  // lost to another's rename, or the shared temporary file be emptied under a
  // writer's rename.
  auto lock = platform::lockFile(target + ".tapeloom.lock");
  for (int wait = 0; !lock && lock.error().code() == std::errc::resource_unavailable_try_again &&
                     wait < kTrustLockWaits;
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = platform::lockFile(target + ".tapeloom.lock");
  }
  if (!lock) return fail("lock " + path, std::move(lock.error()));

  for (int attempt = 0; attempt < kTrustAttempts; ++attempt) {
    const auto before = platform::statPath(target);
    auto data = platform::readFile(path);
    if (!data) return fail("read " + path, std::move(data.error()));
    if (nestingDepth(*data) > kMaxTrustDepth) {
      return fail("parse " + path,
                  Error("nested deeper than " + std::to_string(kMaxTrustDepth) + " levels"));
    }
    Json doc;
    const std::string marker = numberMarker();
    try {
      NumberKeepingParser parser(doc, marker);
      Json::sax_parse(*data, &parser);
    } catch (const std::exception& e) {
      return fail("parse " + path, Error(e.what()));
    }
    if (!doc.is_object()) return fail("parse " + path, Error("the top level is not a JSON object"));
    markTrusted(doc, keys);

    std::string text;
    try {
      text = keptNumbers(doc.dump(2), marker);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // The file may hold the user's credentials: the copy is no more readable
    // than the original was.
    if (auto st = platform::writeFileSynced(tmp, text, before ? before->mode : 0600); !st) {
      (void)platform::removeFile(tmp);
      return fail("write " + tmp, std::move(st.error()));
    }
    before_commit();
    if (!sameFile(before, platform::statPath(target))) {
      (void)platform::removeFile(tmp);
      continue;
    }
    if (auto st = platform::renameReplace(tmp, target); !st) {
      (void)platform::removeFile(tmp);
      return fail("replace " + target, std::move(st.error()));
    }
    return {};
  }
  return fail(path + " kept changing while it was being updated");
}

std::string transcriptFolderName(std::string_view cwd) {
  // The agent names the folder by its working folder as a JavaScript string:
  // each UTF-16 unit that is not an ASCII letter or digit becomes "-". Past 200
  // units it keeps the first 200 and adds the base-36 djb2 hash of the folder.
  constexpr std::size_t kMaxName = 200;
  const std::u16string units = text::toUtf16(cwd);
  std::string name;
  std::uint32_t hash = 0;  // JavaScript's (h << 5) - h + unit, wrapped to 32 bits
  for (const char16_t u : units) {
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    name += alnum ? static_cast<char>(u) : '-';
    hash = (hash << 5) - hash + u;
  }
  if (name.size() <= kMaxName) return name;
  // Math.abs of the signed 32-bit value, in base 36.
  const std::int64_t signed_hash = static_cast<std::int32_t>(hash);
  std::uint64_t magnitude =
      static_cast<std::uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  return name.substr(0, kMaxName) + "-" + digits;
}

std::string physicalFolder(const std::string& cwd) {
  std::string path = platform::realPath(cwd).value_or(cwd);
  // A trailing separator names the same folder, but not the same key.
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
         path[path.size() - 2] != ':') {
    path.pop_back();
  }
  return path;
}

std::string transcriptPath(const std::string& cwd, const std::string& session) {
  const auto home = platform::homeDir();
  if (!home) return "";
  return platform::pathJoin({*home, ".claude", "projects",
                             transcriptFolderName(physicalFolder(cwd)), session + ".jsonl"});
}

void clearAgentSessions(const std::string& cwd, const Progress& report) {
  const auto home = platform::homeDir();
  if (!home) return;
  // The agent names its transcripts' folder after the folder it runs in, which
  // it sees with links resolved; the name as written is cleared too.
  std::vector<std::string> names = {transcriptFolderName(physicalFolder(cwd))};
  if (const std::string written = transcriptFolderName(cwd); written != names[0])
    names.push_back(written);
  for (const std::string& name : names) {
    const std::string dir = platform::pathJoin({*home, ".claude", "projects", name});
    const auto entries = platform::listDir(dir);
    if (!entries) continue;
    int cleared = 0;
    for (const platform::DirEntry& e : *entries) {
      if (e.is_dir || !e.name.ends_with(".jsonl")) continue;
      if (platform::removeFile(platform::pathJoin({dir, e.name}))) ++cleared;
    }
    if (cleared > 0)
      report("cleared " + std::to_string(cleared) + " previous agent session(s) from " + dir);
  }
}

Status runShell(const std::string& command, std::chrono::milliseconds bound,
                const std::function<bool()>& cancelled) {
  auto cmd = shellCommand(command);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  cmd->in = platform::Stdio::Null;
  cmd->out = platform::Stdio::ParentStderr;
  cmd->err = platform::Stdio::ParentStderr;
  // A group of its own, out of reach of a Ctrl+C meant for tapeloom, which
  // ends the command and what it started as one when it must; and nothing of
  // it outlives a tapeloom that dies, even by SIGKILL: a guard that leads the
  // group ends all of it then.
  cmd->new_session = true;
  cmd->parent_death_signal = SIGTERM;
  cmd->parent_death_once = true;
  cmd->parent_death_group = true;
  auto p = platform::Process::start(*cmd);
  if (!p) return std::unexpected(std::move(p.error()));
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (auto done = p->waitFor(std::chrono::milliseconds(50))) return *done;
    const bool late = bound != kNoBound && std::chrono::steady_clock::now() - started >= bound;
    const bool called_off = cancelled && cancelled();
    if (!late && !called_off) continue;
    (void)p->stop({{.ask = platform::StopAsk::Terminate, .wait = std::chrono::seconds(1)}},
                  platform::StopScope::Group);
    if (called_off) return fail("ended: the run was interrupted");
    return fail("still running after " + std::to_string(bound.count()) + " ms; ended");
  }
}

}  // namespace tapeloom::agent
