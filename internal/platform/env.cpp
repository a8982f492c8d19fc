#include "internal/platform/env.h"

namespace tapeloom::platform {
namespace {

bool isSpecialName(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Reference {
  std::string_view name;  // empty: no reference
  std::size_t width;      // bytes after the "$" that the reference covers
};

// Reads the reference that follows a "$". An empty name with a width above 0
// is bad syntax ("${}" or an unclosed "${"), which swallows what it covers.
Reference readReference(std::string_view s) {
  if (s[0] == '{') {
    const auto close = s.find('}', 1);
    if (close == std::string_view::npos) return {{}, 1};
    if (close == 1) return {{}, 2};
    return {s.substr(1, close - 1), close + 1};
  }
  if (isSpecialName(s[0])) return {s.substr(0, 1), 1};
  std::size_t n = 0;
  while (n < s.size() && isNameChar(s[n])) ++n;
  return {s.substr(0, n), n};
}

}  // namespace

std::string expandReferences(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const Reference ref = readReference(text.substr(i + 1));
    if (!ref.name.empty()) {
      out += lookup(ref.name);
    } else if (ref.width == 0) {
      out += '$';
    }
    i += ref.width;
  }
  return out;
}

std::string expandReferences(std::string_view text) {
  return expandReferences(text, [](std::string_view name) { return lookupEnv(name).value_or(""); });
}

}  // namespace tapeloom::platform
