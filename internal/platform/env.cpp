#include "internal/platform/env.h"

#include <algorithm>

#include "internal/platform/text.h"

namespace tapeloom::platform {
namespace {

bool isSpecialName(char c) {
  switch (c) {
    case '*':
    case '#':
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

// One reading of the references for both expansions, so that they cannot
// disagree on what is one. found is given each as written and by its name
// (empty for bad syntax), appends what replaces it, and may stop the walk.
template <class Found>
void walk(std::string_view text, std::string& out, const Found& found) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    const Reference ref = readReference(text.substr(i + 1));
    if (ref.width == 0) {
      out += '$';
      continue;
    }
    if (!found(text.substr(i, ref.width + 1), ref.name)) return;
    i += ref.width;
  }
}

}  // namespace

std::string expandReferences(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  walk(text, out, [&](std::string_view, std::string_view name) {
    if (!name.empty()) out += lookup(name);
    return true;
  });
  return out;
}

std::string expandReferences(std::string_view text) {
  return expandReferences(text, [](std::string_view name) { return lookupEnv(name).value_or(""); });
}

std::string shellReferences(std::string_view command, CommandShell shell) {
  std::string out;
  walk(command, out, [&](std::string_view, std::string_view name) {
    if (name.empty()) return true;
    if (shell == CommandShell::PowerShell) {
      // Inside ${...} only the backtick is special to PowerShell.
      out += "${env:";
      for (const char c : name) {
        if (c == '`') out += '`';
        out += c;
      }
      out += '}';
      return true;
    }
    const bool identifier =
        (name[0] < '0' || name[0] > '9') && std::all_of(name.begin(), name.end(), isNameChar);
    if (identifier) {
      out += "${" + std::string(name) + "}";
    } else if (const std::string value = lookupEnv(name).value_or(""); !value.empty()) {
      // sh's own $1, $? and the like mean something else: the variable's value
      // goes in as a single-quoted literal instead.
      out += '\'';
      for (const char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += '\'';
    }
    return true;
  });
  return out;
}

tapeloom::Expected<std::string> expandSetReferences(std::string_view text, const EnvFind& find) {
  std::string out;
  std::string fault;
  walk(text, out, [&](std::string_view written, std::string_view name) {
    if (name.empty()) {
      fault =
          text::quote(written) + (written == "${" ? " has no closing \"}\"" : " names no variable");
      return false;
    }
    const std::optional<std::string> value = find(name);
    if (!value) {
      fault = text::quote(written) + " names a variable that is not set";
      return false;
    }
    out += *value;
    return true;
  });
  if (!fault.empty()) return fail(fault);
  return out;
}

tapeloom::Expected<std::string> expandSetReferences(std::string_view text) {
  return expandSetReferences(text, [](std::string_view name) { return lookupEnv(name); });
}

}  // namespace tapeloom::platform
