#include "internal/platform/cmdline.h"

namespace tapeloom::platform {
namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Status appendBatchArg(std::string& line, std::string_view arg, std::size_t index) {
  // cmd.exe ends the command at a line break, and expands %NAME% even inside
  // quotes with no escape that every cmd.exe honours: such text cannot be
  // handed to a batch file as it stands.
  if (arg.find_first_of(std::string_view("\r\n\0%", 4)) != std::string_view::npos) {
    return fail("argument " + std::to_string(index + 1) +
                " holds a line break, NUL or %, which cannot pass through cmd.exe to a batch file");
  }
  // Every ASCII character outside a small safe set is quoted, rather than
  // trying to list everything that cmd.exe treats specially.
  constexpr std::string_view kUnquoted = "#$*+-./:?@\\_";
  bool quote = arg.empty() || arg.back() == '\\';
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !isAsciiAlnum(c) && kUnquoted.find(c) == std::string_view::npos) quote = true;
  }
  if (quote) line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      line += c;
      continue;
    }
    if (c == '"') {
      line.append(backslashes, '\\');
      line += '"';  // a doubled quote stays inside the quoted text
    }
    backslashes = 0;
    line += c;
  }
  if (quote) {
    line.append(backslashes, '\\');
    line += '"';
  }
  return {};
}

}  // namespace

void appendWindowsArg(std::string& line, std::string_view arg) {
  if (!needsQuotes(arg)) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // The program name is read up to the next quote, without backslash escapes,
  // and a path cannot hold a quote anyway.
  if (program.find_first_of(" \t") != std::string_view::npos || program.empty()) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const std::string& a : args) {
    line += ' ';
    appendWindowsArg(line, a);
  }
  return line;
}

Expected<std::string> batchCommandLine(std::string_view cmd_exe, std::string_view script,
                                       const std::vector<std::string>& args) {
  std::string line = "\"";
  line += cmd_exe;
  line += "\" /e:ON /v:OFF /d /c \"\"";
  line += script;
  line += '"';
  for (std::size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    if (auto st = appendBatchArg(line, args[i], i); !st) return std::unexpected(st.error());
  }
  line += '"';
  return line;
}

bool isBatchFile(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".bat" || ext == ".cmd";
}

}  // namespace tapeloom::platform
