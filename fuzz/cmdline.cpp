// An argument list joined into a Windows command line and split again by the
// rules CommandLineToArgvW and the C runtime follow: the same list must come
// back. The input is the program and its arguments, each ended by a NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "internal/platform/cmdline.h"

using namespace tapeloom;

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The split Windows makes of a command line, as Microsoft documents it in
// "Parsing C++ command-line arguments" (the C runtime) and for
// CommandLineToArgvW; the quoted sentences are those documents' rules.
std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  const std::size_t n = line.size();

  // "The first argument (argv[0]) is treated specially. It represents the
  // program name. [...] parts surrounded by double quote marks (") are allowed.
  // The double quote marks aren't included in the argv[0] output. The parts
  // surrounded by double quote marks prevent interpretation of a space or tab
  // character as the end of the argument. The later rules in this list don't
  // apply."
  std::string program;
  for (bool quoted = false; i < n; ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && isBlank(line[i])) {
      break;
    } else {
      program += line[i];
    }
  }
  argv.push_back(std::move(program));

  for (;;) {
    // "Arguments are delimited by whitespace characters, which are either
    // spaces or tabs."
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t run = 0;
        while (i + run < n && line[i + run] == '\\') ++run;
        i += run;
        if (i < n && line[i] == '"') {
          // "If an even number of backslashes is followed by a double quote
          // mark, then one backslash (\) is placed in the argv array for every
          // pair of backslashes (\\), and the double quote mark (") is
          // interpreted as a string delimiter."
          // "If an odd number of backslashes is followed by a double quote
          // mark, then one backslash (\) is placed in the argv array for every
          // pair of backslashes (\\). The double quote mark is interpreted as
          // an escape sequence by the remaining backslash, causing a literal
          // double quote mark (") to be placed in argv."
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          // "Backslashes are interpreted literally, unless they immediately
          // precede a double quote mark."
          arg.append(run, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          // "Within a quoted string, a pair of double quote marks is
          // interpreted as a single escaped double quote mark."
          arg += '"';
          i += 2;
        } else {
          // "A string surrounded by double quote marks is interpreted as a
          // single argument, whether it contains whitespace characters or not.
          // A quoted string can be embedded in an argument."
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg += line[i++];
    }
    // "If the command line ends before a closing double quote mark is found,
    // then all the characters read so far are output as the last argument."
    argv.push_back(std::move(arg));
  }
  return argv;
}

}  // namespace

// The split above must itself be right: it is checked first against the
// examples Microsoft gives with the rules.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct Example {
    std::string_view line;
    std::vector<std::string> argv;
  };
  const Example examples[] = {
      {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
      {R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
      {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {R"("C:\Program Files\x.exe" -y)", {R"(C:\Program Files\x.exe)", "-y"}},
  };
  for (const Example& e : examples) {
    fuzz::check(splitWindowsCommandLine(e.line) == e.argv,
                "the split follows Microsoft's examples");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  // The program's path is written without escapes: a path holds no quote.
  std::string program;
  for (const char c : pieces.front()) {
    if (c != '"') program += c;
  }
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  fuzz::check(splitWindowsCommandLine(platform::windowsCommandLine(program, args)) == want,
              "the command line splits into the program and the same arguments");
  return 0;
}
