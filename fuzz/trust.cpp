// A ~/.claude.json of any content through the trust update a run makes: it
// either fails and leaves the file as it was, or leaves a JSON object that
// keeps everything the file held and trusts the folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support.h"
#include "internal/agent/workspace.h"

using namespace tapeloom;
using Json = nlohmann::json;

namespace {

// Not a real folder, so its key is the text itself, links or not.
constexpr const char* kCwd = "/nonexistent/tapeloom-fuzz/project";

// The deepest nesting ensureTrustedFile takes; a deeper file is refused.
constexpr std::size_t kMaxDepth = 512;

// How deep arrays and objects nest in a document, without recursion: a
// deep input must not take this check's stack either.
std::size_t depthOf(const Json& doc) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo = {{&doc, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Every member of `was` is in `now` with the same value, apart from those
// the update is allowed to set.
bool keepsMembers(const Json& was, const Json& now, std::initializer_list<const char*> updated) {
  if (!was.is_object()) return true;  // replaced whole by an object, by design
  for (const auto& [key, value] : was.items()) {
    if (!now.contains(key)) return false;
    if (std::find(updated.begin(), updated.end(), key) != updated.end()) continue;
    if (now[key] != value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir dir;
  static const std::string path = dir / ".claude.json";
  const std::string before(reinterpret_cast<const char*>(data), size);
  fuzz::check(platform::writeFile(path, before).has_value(), "the file is written");

  const Status updated = agent::ensureTrustedFile(path, kCwd, [] {});
  const auto after = platform::readFile(path);
  fuzz::check(after.has_value(), "the file is still there");
  fuzz::check(!platform::statPath(path + ".tapeloom.tmp"), "no temporary file is left behind");

  const Json was = Json::parse(before, nullptr, false);
  if (!updated) {
    fuzz::check(*after == before, "a failed update leaves the file as it was");
    fuzz::check(was.is_discarded() || !was.is_object() || depthOf(was) > kMaxDepth,
                "only a file that is no JSON object, or one nested too deep, is refused");
    return 0;
  }
  fuzz::check(!was.is_discarded() && was.is_object() && depthOf(was) <= kMaxDepth,
              "a file that is no JSON object, or one nested too deep, is refused");
  const Json now = Json::parse(*after, nullptr, false);
  fuzz::check(!now.is_discarded() && now.is_object(), "the updated file is a JSON object");
  fuzz::check(keepsMembers(was, now, {"projects"}), "every top-level member is kept");
  const Json projects = now.value("projects", Json());
  fuzz::check(projects.is_object(), "projects is an object");
  const Json was_projects = was.value("projects", Json());
  fuzz::check(keepsMembers(was_projects, projects, {kCwd}), "every other project is kept");
  const Json entry = projects.value(kCwd, Json());
  fuzz::check(entry.is_object() && entry.contains("hasTrustDialogAccepted") &&
                  entry["hasTrustDialogAccepted"] == true,
              "the folder is trusted");
  if (was_projects.is_object() && was_projects.contains(kCwd)) {
    fuzz::check(keepsMembers(was_projects[kCwd], entry, {"hasTrustDialogAccepted"}),
                "the folder's other settings are kept");
  }
  return 0;
}
