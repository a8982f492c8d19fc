#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

// How an argument list becomes a Windows command line. Plain text functions, so
// they are tested on every platform; only the Windows process code uses them.
namespace tapeloom::platform {

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it
// back unchanged: backslashes are doubled only before a quote or the end.
void appendWindowsArg(std::string& line, std::string_view arg);

// The program (quoted when needed) followed by every argument.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// A batch file runs through cmd.exe, which has its own syntax: every argument
// with anything but plain characters is quoted, with its quotes doubled, so no
// operator in it reaches cmd.exe. Line breaks, NULs and % cannot be carried
// safely and are refused. Gives the whole command line for cmd.exe.
Expected<std::string> batchCommandLine(std::string_view cmd_exe, std::string_view script,
                                       const std::vector<std::string>& args);

// True for a path that ends in ".bat" or ".cmd", in any letter case.
bool isBatchFile(std::string_view path);

}  // namespace tapeloom::platform
