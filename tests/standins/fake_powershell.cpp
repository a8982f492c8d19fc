// Stand-in for Windows PowerShell 5.1 (powershell.exe).
//
// "-NoProfile -ExecutionPolicy Bypass -File SCRIPT" runs only the launcher
// script that starts the agent: "Set-Content -LiteralPath 'FILE' -Value $PID",
// "Set-Location -LiteralPath 'FOLDER' -ErrorAction Stop", any number of
// "$env:NAME = 'VALUE'" (the agent's environment), the prompt as a
// single-quoted string, the lines that escape it, an optional wait for a start
// file (logged as "gate N ms open|timeout"), and
// "& 'AGENT' 'FLAG' ... '--' $escapedPrompt" (a typed prompt: neither the
// prompt's lines nor '--' $escapedPrompt). Anything else in the script
// fails with exit 3 before any of it runs, as a parse error does. It follows
// these rules of the real program:
// - Execution policy: a client Windows defaults to Restricted, under which
//   -File refuses every script ("running scripts is disabled on this system",
//   exit 1) unless -ExecutionPolicy Bypass (or STANDIN_PS_POLICY=Unrestricted,
//   a machine set up that way) allows it.
// - The tokenizer takes ' and the typographic single quotes U+2018 to U+201B
//   alike as a single quote: any of them opens or ends a single-quoted string,
//   and two in a row stand for the second one. Such a string may span lines and
//   keeps every line break (CR, LF, CR LF) as written.
// - Set-Location without -LiteralPath takes [ ] * ? as a wildcard pattern: a
//   folder whose name holds them is not found, the error is reported and the
//   script goes on (with -ErrorAction Stop the script ends instead, exit 1).
// - Set-Content, whose default encoding is the ANSI code page, writes its
//   process id and CRLF to FILE.
// - 5.1 knows no $PSNativeCommandArgumentPassing (it came with PowerShell 7),
//   and its $PSVersionTable.PSEdition is "Desktop": the script's escape lines
//   are taken as they then read.
// It starts the agent with the command line that PowerShell 5.1 would build,
// logs that line as "cmdline HEX" to STANDIN_PS_LOG and exits with the agent's
// status.
//
// "-NoProfile -NonInteractive -Command TEXT" runs a few commands separated by
// ';': echo / Write-Output, Write-Error, exit N, Set-Content PATH VALUE and
// Get-Location.
//
// Every start is logged first, as "start ARGS..." (line breaks as spaces), so
// that a test can tell what ran through PowerShell.
#include <algorithm>
#include <cctype>

#include "tests/standins/standin.h"

namespace {

std::string currentFolder() {
  std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  return narrow(cwd);
}

int scriptError(std::size_t line, const std::string& why) {
  std::fprintf(stderr, "powershell stand-in: script line %zu: %s\n", line, why.c_str());
  return 3;
}

// The script's text, read a statement at a time.
class ScriptReader {
 public:
  explicit ScriptReader(std::string text) : text_(std::move(text)) {}

  // Takes the text if it comes next.
  bool take(std::string_view s) {
    if (text_.compare(pos_, s.size(), s) != 0) return false;
    pos_ += s.size();
    return true;
  }
  bool at(std::string_view s) const { return text_.compare(pos_, s.size(), s) == 0; }

  // Takes a line break: CR LF, CR or LF.
  bool lineEnd() {
    if (take("\r\n") || take("\r")) return true;
    return take("\n");
  }
  bool atEnd() const { return pos_ == text_.size(); }

  // Takes a variable's name: letters, digits and underscores.
  bool name(std::string& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
      ++pos_;
    }
    out = text_.substr(start, pos_ - start);
    return !out.empty();
  }

  // Takes a single-quoted string; out gets its value.
  bool quoted(std::string& out) {
    if (quoteAt(pos_) == 0) return false;
    pos_ += quoteAt(pos_);
    out.clear();
    while (pos_ < text_.size()) {
      if (const std::size_t n = quoteAt(pos_)) {
        const std::size_t next = quoteAt(pos_ + n);
        if (next == 0) {
          pos_ += n;
          return true;
        }
        out.append(text_, pos_ + n, next);
        pos_ += n + next;
      } else {
        out += text_[pos_++];
      }
    }
    return false;
  }

  // The line of the current position, counted from 1.
  std::size_t line() const {
    std::size_t n = 1;
    for (std::size_t i = 0; i < pos_; ++i) {
      if (text_[i] == '\n' || (text_[i] == '\r' && text_.compare(i + 1, 1, "\n") != 0)) ++n;
    }
    return n;
  }

 private:
  // The length of the single quote at i: ', or U+2018 to U+201B in UTF-8.
  std::size_t quoteAt(std::size_t i) const {
    if (i < text_.size() && text_[i] == '\'') return 1;
    if (i + 2 < text_.size() && text_.compare(i, 2, "\xE2\x80") == 0) {
      const auto b = static_cast<unsigned char>(text_[i + 2]);
      if (b >= 0x98 && b <= 0x9B) return 3;
    }
    return 0;
  }

  std::string text_;
  std::size_t pos_ = 0;
};

// char.IsWhiteSpace of .NET.
bool isDotNetWhiteSpace(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// What the script's escape lines make of the prompt under 5.1: quotes
// escaped, -replace '(\\*)"', '$1$1\"'; with white space in the prompt the
// backslashes at its end doubled too, -replace '(\\+)\z', '$1$1'.
std::string escapePrompt(const std::string& prompt) {
  const std::wstring wide = widen(prompt);
  const bool spaced = std::any_of(wide.begin(), wide.end(), isDotNetWhiteSpace);
  std::string out;
  std::size_t backslashes = 0;
  for (char c : prompt) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(spaced ? 2 * backslashes : backslashes, '\\');
  return out;
}

// PowerShell 5.1 quotes an argument when it has white space outside a pair of
// double quotes that are not preceded by a backslash, and escapes nothing.
bool needsQuotes(const std::wstring& arg) {
  bool afterBackslash = false;
  int quotes = 0;
  for (wchar_t c : arg) {
    if (c == L'"' && !afterBackslash) {
      ++quotes;
    } else if (isDotNetWhiteSpace(c) && quotes % 2 == 0) {
      return true;
    }
    afterBackslash = c == L'\\';
  }
  return false;
}

// One line to STANDIN_PS_LOG, when it is set.
void logLine(const std::string& line) {
  if (const std::string log = envU8(L"STANDIN_PS_LOG"); !log.empty()) {
    if (FILE* f = _wfopen(widen(log).c_str(), L"ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

int runAgent(const std::string& agent, const std::vector<std::string>& arguments) {
  std::wstring cmdline = L"\"" + widen(agent) + L"\"";
  for (const std::string& arg : arguments) {
    if (arg.empty()) continue;  // PowerShell 5.1 drops empty arguments.
    // Backslashes before the closing quote stay as they are: PowerShell 6 and
    // later double them, 5.1 does not (PowerShell issue 26432).
    const std::wstring wide = widen(arg);
    cmdline += needsQuotes(wide) ? L" \"" + wide + L"\"" : L" " + wide;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : narrow(cmdline)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  logLine("cmdline " + hex);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(agent).c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "The term '%s' is not recognized (error %lu)\n", agent.c_str(),
                 GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}

int runScript(const std::string& path) {
  std::string text;
  if (FILE* f = _wfopen(widen(path).c_str(), L"rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  } else {
    std::fprintf(stderr, "powershell stand-in: cannot read %s\n", path.c_str());
    return 3;
  }
  // Without a BOM, Windows PowerShell 5.1 reads the script in the ANSI code page.
  if (text.rfind("\xEF\xBB\xBF", 0) != 0) return scriptError(1, "no UTF-8 byte order mark");
  ScriptReader script(text.substr(3));

  std::string pidFile;
  if (script.take("Set-Content ") && !(script.take("-LiteralPath ") && script.quoted(pidFile) &&
                                       script.take(" -Value $PID") && script.lineEnd())) {
    return scriptError(script.line(), "expected Set-Content -LiteralPath 'FILE' -Value $PID");
  }
  std::string folder;
  if (!script.take("Set-Location ")) return scriptError(script.line(), "expected Set-Location");
  const bool literal = script.take("-LiteralPath ");
  if (!script.quoted(folder)) return scriptError(script.line(), "expected Set-Location 'FOLDER'");
  const bool stop = script.take(" -ErrorAction Stop");
  if (!script.lineEnd()) {
    return scriptError(script.line(), "unexpected text after Set-Location 'FOLDER'");
  }
  std::vector<std::pair<std::string, std::string>> environment;
  while (script.take("$env:")) {
    std::string name, value;
    if (!script.name(name) || !script.take(" = ") || !script.quoted(value) || !script.lineEnd()) {
      return scriptError(script.line(), "expected $env:NAME = 'VALUE'");
    }
    environment.emplace_back(name, value);
  }
  // A typed prompt: no prompt in the script, and none for the agent.
  const bool typed = !script.at("$prompt = ");
  std::string prompt;
  if (!typed && (!script.take("$prompt = ") || !script.quoted(prompt) || !script.lineEnd())) {
    return scriptError(script.line(), "expected $prompt = 'PROMPT'");
  }
  static const char* const kEscapeLines[] = {
      "$escapedPrompt = $prompt",
      R"ps(if ($PSNativeCommandArgumentPassing -notin 'Standard', 'Windows') { $escapedPrompt = $prompt -replace '(\\*)"', '$1$1\"' })ps",
      R"ps(if ($PSVersionTable.PSEdition -ne 'Core' -and $prompt -match '\s') { $escapedPrompt = $escapedPrompt -replace '(\\+)\z', '$1$1' })ps",
  };
  for (const char* line : kEscapeLines) {
    if (typed) break;
    if (!script.take(line) || !script.lineEnd()) {
      return scriptError(script.line(), std::string("expected ") + line);
    }
  }
  // An optional wait for a file before the agent starts:
  //   for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath 'FILE'); $i++) {
  //   Start-Sleep -Milliseconds 100 }
  // Test-Path -LiteralPath takes the path as it is, wildcard characters too.
  std::string gateFile;
  if (script.at("for ") &&
      !(script.take("for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath ") &&
        script.quoted(gateFile) && script.take("); $i++) { Start-Sleep -Milliseconds 100 }") &&
        script.lineEnd())) {
    return scriptError(script.line(), "expected the wait for the start file");
  }
  std::string agent;
  if (!script.take("& ") || !script.quoted(agent)) {
    return scriptError(script.line(), "expected & 'AGENT'");
  }
  std::vector<std::string> arguments;
  for (std::string flag;
       !script.at(" $escapedPrompt") && !(typed && (script.at("\n") || script.atEnd()));) {
    if (!script.take(" ") || !script.quoted(flag)) {
      return scriptError(script.line(), "expected ' FLAG' or $escapedPrompt");
    }
    arguments.push_back(flag);
  }
  const bool last = typed || script.take(" $escapedPrompt");
  script.lineEnd();
  if (!last || !script.atEnd()) {
    return scriptError(script.line(), "expected the last line to start the agent");
  }
  if (!typed) arguments.push_back(escapePrompt(prompt));

  if (!pidFile.empty()) {
    // A failed Set-Content is reported and the script goes on.
    if (FILE* f = _wfopen(widen(pidFile).c_str(), L"wb")) {
      const std::string text = std::to_string(GetCurrentProcessId()) + "\r\n";
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    } else {
      std::fprintf(stderr, "Set-Content : Could not find a part of the path '%s'.\n",
                   pidFile.c_str());
    }
  }
  // Without -LiteralPath the path is a wildcard pattern: one with [ ] * ? in
  // it does not name the folder (the stand-in finds no match, as PowerShell
  // does for a folder named like C:\demo[1]).
  const bool pattern = !literal && folder.find_first_of("[]*?") != std::string::npos;
  if (pattern || !SetCurrentDirectoryW(widen(folder).c_str())) {
    std::fprintf(stderr, "Set-Location : Cannot find path '%s' because it does not exist.\n",
                 folder.c_str());
    if (stop) return 1;
  }
  for (const auto& [name, value] : environment) {
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  }
  if (!gateFile.empty()) {
    const auto started = GetTickCount64();
    for (int i = 0;
         i < 300 && GetFileAttributesW(widen(gateFile).c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(100);
    }
    logLine("gate " + std::to_string(GetTickCount64() - started) + " ms " +
            (GetFileAttributesW(widen(gateFile).c_str()) == INVALID_FILE_ATTRIBUTES ? "timeout"
                                                                                    : "open"));
  }
  return runAgent(agent, arguments);
}

// Splits TEXT into commands at ';' and each command into words, honouring
// '...' (with '') and "..." quoting.
std::vector<std::vector<std::string>> parseCommands(const std::string& text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      inWord = true;
      for (++i; i < text.size(); ++i) {
        if (text[i] != c) {
          word += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == c) {
          word += c;
          ++i;
        } else {
          break;
        }
      }
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') {
      if (inWord) commands.back().push_back(word);
      word.clear();
      inWord = false;
      if (c == ';') commands.emplace_back();
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) commands.back().push_back(word);
  return commands;
}

int runCommands(const std::string& text) {
  bool lastFailed = false;
  for (const auto& words : parseCommands(text)) {
    if (words.empty()) continue;
    std::string rest;
    for (std::size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
    const char* name = words[0].c_str();
    lastFailed = false;
    if (_stricmp(name, "echo") == 0 || _stricmp(name, "Write-Output") == 0) {
      std::printf("%s\n", rest.c_str());
    } else if (_stricmp(name, "Write-Error") == 0) {
      std::fprintf(stderr, "%s\n", rest.c_str());
      lastFailed = true;
    } else if (_stricmp(name, "exit") == 0) {
      std::fflush(stdout);
      return words.size() > 1 ? std::atoi(words[1].c_str()) : 0;
    } else if (_stricmp(name, "Set-Content") == 0 && words.size() == 3) {
      FILE* f = _wfopen(widen(words[1]).c_str(), L"wb");
      if (f != nullptr) {
        std::fwrite(words[2].data(), 1, words[2].size(), f);
        std::fclose(f);
      } else {
        std::fprintf(stderr, "Set-Content : cannot write %s\n", words[1].c_str());
        lastFailed = true;
      }
    } else if (_stricmp(name, "Get-Location") == 0) {
      std::printf("%s\n", currentFolder().c_str());
    } else {
      std::fprintf(stderr, "unknown command: %s\n", name);
      return 1;
    }
  }
  // As with PowerShell, -Command reports failure when the last command failed.
  return lastFailed ? 1 : 0;
}

}  // namespace

int standinMain(const std::vector<std::string>& args) {
  std::string started = "start";
  for (std::size_t i = 1; i < args.size(); ++i) started += " " + args[i];
  std::replace_if(
      started.begin(), started.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  logLine(started);
  if (args.size() == 6 && args[1] == "-NoProfile" && args[2] == "-ExecutionPolicy" &&
      args[3] == "Bypass" && args[4] == "-File") {
    return runScript(args[5]);
  }
  if (args.size() == 4 && args[1] == "-NoProfile" && args[2] == "-File") {
    if (envU8(L"STANDIN_PS_POLICY") == "Unrestricted") return runScript(args[3]);
    std::fprintf(stderr,
                 "File %s cannot be loaded because running scripts is disabled on this system.\n",
                 args[3].c_str());
    return 1;
  }
  if (args.size() >= 4 && args[1] == "-NoProfile" && args[2] == "-NonInteractive" &&
      args[3] == "-Command") {
    std::string text;
    for (std::size_t i = 4; i < args.size(); ++i) text += (i > 4 ? " " : "") + args[i];
    return runCommands(text);
  }
  std::fprintf(stderr,
               "powershell stand-in: expected -NoProfile [-ExecutionPolicy Bypass] -File SCRIPT or "
               "-NoProfile "
               "-NonInteractive -Command TEXT\n");
  return 2;
}
