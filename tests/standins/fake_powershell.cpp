// Stand-in for Windows PowerShell 5.1 (powershell.exe).
//
// "-NoProfile -ExecutionPolicy Bypass -File SCRIPT" runs only the launcher
// script that starts the agent: "Set-Content -LiteralPath 'FILE' -Value $PID",
// "Set-Location -LiteralPath 'FOLDER' -ErrorAction Stop", the prompt as a
// single-quoted here-string, the line that escapes it, and
// an optional wait for a start file (logged as "gate N ms open|timeout"), and
// "& 'AGENT' 'FLAG' ... '--' $escapedPrompt". Anything else in the script
// fails with exit 3 before any of it runs, as a parse error does. It follows
// these rules of the real program:
// - Execution policy: a client Windows defaults to Restricted, under which
//   -File refuses every script ("running scripts is disabled on this system",
//   exit 1) unless -ExecutionPolicy Bypass (or STANDIN_PS_POLICY=Unrestricted,
//   a machine set up that way) allows it.
// - The tokenizer ends a line at CR, LF or CR LF; a here-string ends at the
//   first line that starts with '@ (or a typographic single quote and @), and
//   whatever follows on that line is code: such a script is refused here.
// - Set-Location without -LiteralPath takes [ ] * ? as a wildcard pattern: a
//   folder whose name holds them is not found, the error is reported and the
//   script goes on (with -ErrorAction Stop the script ends instead, exit 1).
// - Set-Content, whose default encoding is the ANSI code page, writes its
//   process id and CRLF to FILE.
// It starts the agent with the command line that PowerShell 5.1 would build,
// logs that line as "cmdline HEX" to STANDIN_PS_LOG and exits with the agent's
// status.
//
// "-NoProfile -NonInteractive -Command TEXT" runs a few commands separated by
// ';': echo / Write-Output, Write-Error, exit N, Set-Content PATH VALUE and
// Get-Location.
#include <algorithm>
#include <cstring>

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

// Reads a PowerShell single-quoted string starting at text[pos], where '' stands
// for one quote, and leaves pos just past the closing quote.
bool readQuoted(const std::string& text, std::size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '\'') return false;
  out.clear();
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] != '\'') {
      out += text[pos];
    } else if (pos + 1 < text.size() && text[pos + 1] == '\'') {
      out += '\'';
      ++pos;
    } else {
      ++pos;
      return true;
    }
  }
  return false;
}

// Same result as: -replace '(\\*)"', '$1$1\"' -replace '(\\+)\z', '$1$1'
std::string escapePrompt(const std::string& prompt) {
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
  out.append(2 * backslashes, '\\');
  return out;
}

bool isDotNetWhiteSpace(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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
  // PowerShell's tokenizer: CR, LF and CR LF each end a line.
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 3; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) lines.push_back(line);

  std::size_t at = 0;  // the line being read, counted from 0
  std::string pidFile;
  std::size_t pos = std::strlen("Set-Content -LiteralPath ");
  if (!lines.empty() && lines[0].rfind("Set-Content ", 0) == 0) {
    if (lines[0].rfind("Set-Content -LiteralPath ", 0) != 0 ||
        !readQuoted(lines[0], pos, pidFile) || lines[0].substr(pos) != " -Value $PID") {
      return scriptError(1, "expected Set-Content -LiteralPath 'FILE' -Value $PID");
    }
    ++at;
  }
  std::string folder;
  bool literal = false, stop = false;
  if (at < lines.size() && lines[at].rfind("Set-Location -LiteralPath ", 0) == 0) {
    literal = true;
    pos = std::strlen("Set-Location -LiteralPath ");
  } else {
    pos = std::strlen("Set-Location ");
  }
  if (at >= lines.size() || lines[at].rfind("Set-Location ", 0) != 0 ||
      !readQuoted(lines[at], pos, folder)) {
    return scriptError(at + 1, "expected Set-Location 'FOLDER'");
  }
  if (lines[at].substr(pos) == " -ErrorAction Stop") {
    stop = true;
  } else if (pos != lines[at].size()) {
    return scriptError(at + 1, "unexpected text after Set-Location 'FOLDER'");
  }
  if (++at >= lines.size() || lines[at] != "$prompt = @'") {
    return scriptError(at + 1, "expected $prompt = @'");
  }
  const std::size_t first = ++at;
  // A line that starts with a single quote (plain or typographic) and @ ends
  // the here-string.
  const auto closes = [](const std::string& l) {
    if (l.rfind("'@", 0) == 0) return true;
    for (const char* q : {"\u2018@", "\u2019@", "\u201A@", "\u201B@"}) {
      if (l.rfind(q, 0) == 0) return true;
    }
    return false;
  };
  std::size_t k = first;
  while (k < lines.size() && !closes(lines[k])) ++k;
  if (k == lines.size() || lines[k] != "'@") {
    return scriptError(k + 1,
                       "the here-string ends early and the rest of the line would run as code");
  }
  std::string prompt;
  for (std::size_t i = first; i < k; ++i) prompt += (i > first ? "\n" : "") + lines[i];

  static const char kEscapeLine[] =
      R"ps($escapedPrompt = $prompt -replace '(\\*)"', '$1$1\"' -replace '(\\+)\z', '$1$1')ps";
  if (k + 1 >= lines.size() || lines[k + 1] != kEscapeLine) {
    return scriptError(k + 2, "expected the $escapedPrompt line");
  }
  // An optional wait for a file before the agent starts:
  //   for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath 'FILE'); $i++) {
  //   Start-Sleep -Milliseconds 100 }
  // Test-Path -LiteralPath takes the path as it is, wildcard characters too.
  std::string gateFile;
  static const std::string kGateHead = "for ($i = 0; $i -lt 300 -and -not (Test-Path -LiteralPath ";
  static const std::string kGateTail = "); $i++) { Start-Sleep -Milliseconds 100 }";
  if (k + 2 < lines.size() && lines[k + 2].rfind("for ", 0) == 0) {
    pos = kGateHead.size();
    if (lines[k + 2].rfind(kGateHead, 0) != 0 || !readQuoted(lines[k + 2], pos, gateFile) ||
        lines[k + 2].substr(pos) != kGateTail) {
      return scriptError(k + 3, "expected the wait for the start file");
    }
    ++k;
  }
  if (k + 3 != lines.size()) return scriptError(k + 3, "expected the last line to start the agent");
  const std::string& call = lines[k + 2];
  std::string agent;
  pos = 2;
  if (call.rfind("& ", 0) != 0 || !readQuoted(call, pos, agent)) {
    return scriptError(k + 3, "expected & 'AGENT'");
  }
  std::vector<std::string> arguments;
  const std::string tail = " $escapedPrompt";
  while (pos < call.size() && call.compare(pos, std::string::npos, tail) != 0) {
    std::string flag;
    if (call[pos] != ' ' || !readQuoted(call, ++pos, flag)) {
      return scriptError(k + 3, "expected ' FLAG' at column " + std::to_string(pos + 1));
    }
    arguments.push_back(flag);
  }
  if (pos >= call.size()) return scriptError(k + 3, "expected $escapedPrompt at the end");
  arguments.push_back(escapePrompt(prompt));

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
