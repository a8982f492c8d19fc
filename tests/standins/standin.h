#pragma once

// Shared by the small stand-in programs that the tests start in place of
// FFmpeg, ffprobe and friends. Each defines standinMain; the entry point below
// hands it UTF-8 arguments on every platform.

#include <cstdint>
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

inline std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The console window the program was given; 0 for none.
inline std::uintptr_t consoleWindow() {
  return reinterpret_cast<std::uintptr_t>(GetConsoleWindow());
}

// getenv would hand back the value in the ANSI code page.
inline std::string envU8(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return narrow(v);
}
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  return standinMain(args);
}
#else
// No console windows outside Windows.
inline std::uintptr_t consoleWindow() {
  return 0;
}

int main(int argc, char** argv) {
  return standinMain(std::vector<std::string>(argv, argv + argc));
}
#endif
