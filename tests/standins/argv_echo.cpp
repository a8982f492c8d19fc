// Prints each argument after its own name as one line of hex, so that every
// byte can be compared after the trip through a command line. With
// STANDIN_CONSOLE_WINDOW set, a first line "console N" tells which console
// window it was given (0: none), as any console program on Windows is given one.
#include "tests/standins/standin.h"

int standinMain(const std::vector<std::string>& args) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (!envOr("STANDIN_CONSOLE_WINDOW", "").empty()) {
    out = "console " + std::to_string(consoleWindow()) + "\n";
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (unsigned char c : args[i]) {
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
