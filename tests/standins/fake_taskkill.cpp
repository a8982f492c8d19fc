// Stand-in for taskkill.exe, because Wine's own one ignores /T. It takes only
// "/T /F /PID N", appends "taskkill N" to STANDIN_TASKKILL_LOG, ends N and
// every process descended from it (children first) and exits 0, or 128 when no
// process N exists.
#include <algorithm>

#include "tests/standins/standin.h"

#include <tlhelp32.h>

namespace {

void appendLog(const std::string& text) {
  const DWORD n = GetEnvironmentVariableW(L"STANDIN_TASKKILL_LOG", nullptr, 0);
  if (n == 0) return;
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"STANDIN_TASKKILL_LOG", path.data(), n));
  if (FILE* f = _wfopen(path.c_str(), L"ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

ULONGLONG startTime(DWORD pid) {
  ULONGLONG start = 0;
  if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
      start = (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    }
    CloseHandle(h);
  }
  return start;
}

}  // namespace

int standinMain(const std::vector<std::string>& args) {
  const bool ok = args.size() == 5 && _stricmp(args[1].c_str(), "/T") == 0 &&
                  _stricmp(args[2].c_str(), "/F") == 0 && _stricmp(args[3].c_str(), "/PID") == 0 &&
                  !args[4].empty() && args[4].find_first_not_of("0123456789") == std::string::npos;
  if (!ok) {
    appendLog("taskkill bad args\n");
    std::fprintf(stderr, "ERROR: Invalid syntax. Expected /T /F /PID n.\n");
    return 1;
  }
  appendLog("taskkill " + args[4] + "\n");
  const DWORD root = static_cast<DWORD>(std::strtoul(args[4].c_str(), nullptr, 10));

  std::vector<PROCESSENTRY32W> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
      all.push_back(entry);
    }
    CloseHandle(snap);
  }
  if (std::none_of(all.begin(), all.end(),
                   [&](const PROCESSENTRY32W& e) { return e.th32ProcessID == root; })) {
    std::fprintf(stderr, "ERROR: The process \"%s\" not found.\n", args[4].c_str());
    return 128;
  }

  // Collect the whole tree before ending anything: once a parent is gone its
  // id may be reused, so a process only counts as a child if it started after
  // its parent.
  std::vector<DWORD> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const ULONGLONG parentStart = startTime(tree[i]);
    for (const PROCESSENTRY32W& e : all) {
      const DWORD pid = e.th32ProcessID;
      if (e.th32ParentProcessID != tree[i] || pid == tree[i] || pid == GetCurrentProcessId()) {
        continue;
      }
      if (std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
      if (startTime(pid) < parentStart) continue;
      tree.push_back(pid);
    }
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *it);
    if (h == nullptr) continue;
    // Waiting lets the caller rely on the tree being gone when this returns.
    if (TerminateProcess(h, 1)) WaitForSingleObject(h, 5000);
    CloseHandle(h);
    std::printf("SUCCESS: The process with PID %lu has been terminated.\n", *it);
  }
  return 0;
}
