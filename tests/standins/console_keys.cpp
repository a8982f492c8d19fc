// Stand-in for a program that reads its console's keyboard, as the agent
// does: it takes key events from its console input (ReadConsoleInputW) until
// Enter, shows each character in its console window as it comes, and then
// writes what it received, in UTF-8, to the file named by its one argument
// (LF for a line feed, Ctrl+J). It says "ready" on its console first.
#include "tests/standins/standin.h"

int standinMain(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "console_keys: give the file for what is received\n");
    return 2;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  SetConsoleMode(in, 0);
  // The agent hides the terminal's cursor and draws its own; a blinking one
  // would never let the window settle.
  CONSOLE_CURSOR_INFO cursor{.dwSize = 25, .bVisible = FALSE};
  SetConsoleCursorInfo(out, &cursor);
  DWORD written = 0;
  WriteConsoleW(out, L"ready\r\n", 7, &written, nullptr);
  std::wstring received;
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) return 1;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
    if (c == L'\r') break;
    if (c == 0) continue;
    received += c;
    WriteConsoleW(out, c == L'\n' ? L"\r\n" : &c, c == L'\n' ? 2 : 1, &written, nullptr);
  }
  const std::string text = narrow(received);
  if (FILE* f = _wfopen(widen(args[1]).c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return 0;
}
