#include <algorithm>

#include "internal/platform/fs.h"
#include "internal/platform/system.h"
#include "internal/platform/text.h"

namespace tapeloom::platform {
namespace {

// "C:" or "\\server\share" on Windows; nothing on POSIX.
std::size_t volumeLength(std::string_view path) {
  if (!kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
      !isPathSeparator(path[2])) {
    // \\server\share: up to the separator after the share name.
    std::size_t i = 2;
    while (i < path.size() && !isPathSeparator(path[i])) ++i;
    if (i == path.size()) return 0;
    ++i;
    while (i < path.size() && !isPathSeparator(path[i])) ++i;
    return i;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  const std::string volume(path.substr(0, vol));
  path.remove_prefix(vol);
  if (path.empty()) return volume + ".";

  const bool rooted = isPathSeparator(path[0]);
  std::string out;
  std::size_t dotdot = 0;  // how far back ".." may remove
  std::size_t r = 0;
  if (rooted) {
    out += kPathSeparator;
    r = dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (isPathSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isPathSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || isPathSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isPathSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kPathSeparator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kPathSeparator;
      while (r < n && !isPathSeparator(path[r])) out += path[r++];
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

std::string pathJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += kPathSeparator;
    joined += p;
  }
  return joined.empty() ? joined : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::size_t i = path.size();
  while (i > vol && !isPathSeparator(path[i - 1])) --i;
  const std::string dir = cleanPath(path.substr(vol, i - vol));
  if (dir == "." && vol > 2) return std::string(path.substr(0, vol));  // a UNC share alone
  return std::string(path.substr(0, vol)) + dir;
}

std::string_view baseName(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::size_t i = path.size();
  while (i > vol && !isPathSeparator(path[i - 1])) --i;
  return path.substr(i);
}

std::string_view extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (isPathSeparator(path[i - 1])) break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

bool matchName(std::string_view pattern, std::string_view name) {
  // Iterative matching with one back-tracking point for the last "*".
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> globUnder(const std::string& base, const std::vector<std::string>& parts) {
  std::vector<std::string> level = {base};
  for (const std::string& part : parts) {
    std::vector<std::string> next;
    const bool wild = part.find_first_of("*?") != std::string::npos;
    for (const std::string& dir : level) {
      if (!wild) {
        const std::string p = pathJoin({dir, part});
        if (statPath(p)) next.push_back(p);
        continue;
      }
      auto entries = listDir(dir);
      if (!entries) continue;
      std::vector<std::string> names;
      for (const DirEntry& e : *entries) {
        if (matchName(part, e.name)) names.push_back(e.name);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) next.push_back(pathJoin({dir, name}));
    }
    level = std::move(next);
  }
  return level;
}

Error heldBy(std::string_view text) {
  const std::string_view digits = text::trimSpace(text);
  const bool number =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return Error(number ? "held by process " + std::string(digits) : "held by another process",
               std::make_error_code(std::errc::resource_unavailable_try_again));
}

PrivateFolder::Held::~Held() {
  // Only files are put there; a folder that cannot go is left, not fought for.
  if (auto entries = listDir(path)) {
    for (const DirEntry& e : *entries) (void)removeFile(pathJoin({path, e.name}));
  }
  (void)removeDir(path);
}

}  // namespace tapeloom::platform
