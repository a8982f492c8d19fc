#pragma once

// Shared by the small stand-in programs that the tests start in place of
// FFmpeg, ffprobe and friends. Each defines standinMain; the entry point below
// hands it UTF-8 arguments on every platform.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int standinMain(const std::vector<std::string>& args);

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

inline void appendToFile(const std::string& path, const std::string& text,
                         const char* mode = "ab") {
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), mode)) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    args.push_back(s);
  }
  return standinMain(args);
}
#else
int main(int argc, char** argv) {
  return standinMain(std::vector<std::string>(argv, argv + argc));
}
#endif
