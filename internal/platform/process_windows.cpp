#include <algorithm>
#include <cwctype>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/cmdline.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/stdio.h"
#include "internal/platform/win32.h"

namespace tapeloom::platform {

using win32::UniqueHandle;

struct Process::State {
  UniqueHandle process;
  DWORD pid = 0;
  UniqueHandle in;   // write end of the child's standard input
  UniqueHandle out;  // read end of the child's standard output
  bool streams_end_at_exit = false;
  std::thread forwarder;  // passes the child's standard error on, a line at a time
  std::once_flag forwarded;

  // All the child wrote has been passed on once its end of the pipe is closed.
  void joinForwarder() {
    std::call_once(forwarded, [this] {
      if (forwarder.joinable()) forwarder.join();
    });
  }

  // Ends a child that is still running before its pipes close, so it cannot
  // take the closed pipe for a request to finish normally.
  ~State() {
    if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
    joinForwarder();
  }
};

namespace {

Expected<UniqueHandle> openNull() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return std::unexpected(win32::lastError());
  return h;
}

// A pipe whose child end alone is inheritable.
Status makePipe(UniqueHandle& child, UniqueHandle& parent, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(win32::lastError());
  UniqueHandle read(r), write(w);
  UniqueHandle& child_end = child_reads ? read : write;
  if (!SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(win32::lastError());
  }
  child = std::move(child_end);
  parent = std::move(child_reads ? write : read);
  return {};
}

Expected<UniqueHandle> inheritableStderr() {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return openNull();
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return openNull();  // no usable stderr of our own: the child's text goes nowhere
  }
  return UniqueHandle(dup);
}

// Every child goes into one job that ends all it holds when its last handle
// closes: when tapeloom exits, also by TerminateProcess, nothing it started
// keeps recording the screen or working in the agent's folder.
HANDLE childJob() {
  static const HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(h);
      return HANDLE{nullptr};
    }
    return h;
  }();
  return job;
}

// Hands what the pipe brings to take until its end. With a process, also
// once it has exited, and then only what the pipe holds at that moment:
// everything the child wrote is in it, and whatever it left running may keep
// the pipe open for good. An anonymous pipe cannot be waited on, so it is
// looked at between short waits for the exit.
Status readPipe(HANDLE pipe, const std::function<void(std::string_view)>& take,
                HANDLE process = nullptr) {
  char buf[64 * 1024];
  std::optional<DWORD> left;  // once the child has exited: what the pipe still holds
  for (;;) {
    DWORD want = sizeof buf;
    if (process) {
      const bool exited = left || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
      DWORD held = 0;
      if (!left && !PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr)) {
        const DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) return {};
        return std::unexpected(win32::systemError(err));
      }
      if (exited && !left) left = held;
      if (left) {
        if (*left == 0) return {};
        held = *left;
      } else if (held == 0) {
        WaitForSingleObject(process, 50);
        continue;
      }
      // No more than the pipe holds, so that the read never waits.
      want = std::min<DWORD>(held, sizeof buf);
    }
    DWORD n = 0;
    if (!ReadFile(pipe, buf, want, &n, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) return {};
      return std::unexpected(win32::systemError(err));
    }
    if (n == 0) return {};
    take(std::string_view(buf, n));
    if (left) *left -= n;
  }
}

std::string systemCmdExe() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return win32::narrow(std::wstring_view(dir, n)) + "\\cmd.exe";
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string fullPath(const std::wstring& path) {
  wchar_t buf[32768];
  const DWORD n = GetFullPathNameW(path.c_str(), 32768, buf, nullptr);
  if (n == 0 || n >= 32768) return win32::narrow(path);
  return win32::narrow(std::wstring_view(buf, n));
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> executableExtensions() {
  std::vector<std::string> exts;
  const std::string pathext = lookupEnv("PATHEXT").value_or("");
  std::string_view rest = pathext;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string ext = lower(std::string(rest.substr(0, semi)));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (ext.empty()) continue;
    if (ext[0] != '.') ext.insert(0, ".");
    exts.push_back(ext);
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// The file that base names, as given or with one of the extensions.
std::optional<std::string> findWithExtensions(const std::string& base,
                                              const std::vector<std::string>& exts) {
  const std::string ext = lower(std::string(extension(base)));
  if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end() &&
      isFile(win32::wide(base))) {
    return fullPath(win32::wide(base));
  }
  for (const std::string& e : exts) {
    const std::wstring candidate = win32::wide(base + e);
    if (isFile(candidate)) return fullPath(candidate);
  }
  return std::nullopt;
}

// The child's environment block: tapeloom's own without the names the command
// sets, then the command's variables, sorted by name without regard to case as
// Windows keeps a block. Empty when the command sets none: the child then
// inherits tapeloom's own.
std::wstring environmentBlock(const Command& cmd) {
  if (cmd.env.empty()) return {};
  const auto upper = [](std::wstring_view s) {
    std::wstring out(s);
    for (wchar_t& c : out) c = static_cast<wchar_t>(towupper(c));
    return out;
  };
  // A name may start with "=" (the per-drive folders, "=C:=C:\\dir").
  const auto nameOf = [](std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', entry.empty() ? 0 : 1));
  };
  std::vector<std::wstring> set;
  for (const auto& [name, value] : cmd.env) set.push_back(win32::wide(name + "=" + value));
  std::vector<std::wstring> entries;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring_view entry(e);
      const std::wstring name = upper(nameOf(entry));
      if (std::none_of(set.begin(), set.end(),
                       [&](const std::wstring& s) { return upper(nameOf(s)) == name; })) {
        entries.emplace_back(entry);
      }
    }
    FreeEnvironmentStringsW(own);
  }
  entries.insert(entries.end(), set.begin(), set.end());
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return upper(nameOf(a)) < upper(nameOf(b));
  });
  std::wstring block;
  for (const std::wstring& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Expected<Process> Process::start(const Command& cmd) {
  if (auto st = checkArguments(cmd); !st) return std::unexpected(st.error());
  std::string application = cmd.program;
  std::string line;
  if (isBatchFile(cmd.program)) {
    // CreateProcessW would hand a batch file to cmd.exe with our quoting, which
    // cmd.exe does not follow; build its own line instead.
    application = systemCmdExe();
    auto batch = batchCommandLine(application, cmd.program, cmd.args);
    if (!batch) return std::unexpected(std::move(batch.error()));
    line = std::move(*batch);
  } else {
    line = windowsCommandLine(cmd.program, cmd.args);
  }

  auto state = std::make_shared<State>();
  UniqueHandle err_read;  // tapeloom's end of the child's standard error, when passed on by lines
  std::wstring wline = win32::wide(line);
  const std::wstring wapp = win32::wide(application);
  const std::wstring wdir = win32::wide(cmd.dir);
  const wchar_t* dir = cmd.dir.empty() ? nullptr : wdir.c_str();
  std::wstring env_block = environmentBlock(cmd);
  void* env = env_block.empty() ? nullptr : env_block.data();
  PROCESS_INFORMATION pi{};

  if (cmd.new_console) {
    // Nothing is inherited: the new console supplies the standard streams.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring title = win32::wide(cmd.console_title);
    if (!title.empty()) si.lpTitle = title.data();
    if (!CreateProcessW(wapp.c_str(), wline.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env,
                        dir, &si, &pi)) {
      return std::unexpected(win32::lastError());
    }
  } else {
    UniqueHandle child_in, child_out, child_err;
    if (cmd.in == Stdio::Pipe) {
      if (auto st = makePipe(child_in, state->in, true); !st) return std::unexpected(st.error());
    } else {
      auto h = openNull();
      if (!h) return std::unexpected(std::move(h.error()));
      child_in = std::move(*h);
    }
    if (cmd.out == Stdio::Collect) {
      if (auto st = makePipe(child_out, state->out, false); !st) return std::unexpected(st.error());
    } else {
      auto h = cmd.out == Stdio::ParentStderr ? inheritableStderr() : openNull();
      if (!h) return std::unexpected(std::move(h.error()));
      child_out = std::move(*h);
    }
    if (cmd.err == Stdio::ParentStderrLines) {
      if (auto st = makePipe(child_err, err_read, false); !st) return std::unexpected(st.error());
    } else {
      auto h = cmd.err == Stdio::ParentStderr ? inheritableStderr() : openNull();
      if (!h) return std::unexpected(std::move(h.error()));
      child_err = std::move(*h);
    }

    // Only these three handles reach the child; a pipe made for another child at
    // the same moment stays out of this one.
    HANDLE inherit[3] = {child_in.get(), child_out.get(), child_err.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
      return std::unexpected(win32::lastError());
    struct AttrListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrListGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof inherit, nullptr, nullptr)) {
      return std::unexpected(win32::lastError());
    }

    // A console program started by a tapeloom without a console of its own (run
    // detached, or by a GUI program) would get a console window, and the window
    // would land in the recording. With a console, the child keeps sharing it, so
    // that a Ctrl+C there still reaches FFmpeg, which then finishes its file.
    DWORD console_flags = 0;
    DWORD attached = 0;
    if (GetConsoleProcessList(&attached, 1) == 0) console_flags = CREATE_NO_WINDOW;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in.get();
    si.StartupInfo.hStdOutput = child_out.get();
    si.StartupInfo.hStdError = child_err.get();
    si.lpAttributeList = attrs;
    if (!CreateProcessW(wapp.c_str(), wline.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                            CREATE_SUSPENDED | console_flags |
                            (cmd.lower_priority ? BELOW_NORMAL_PRIORITY_CLASS : 0),
                        env, dir, &si.StartupInfo, &pi)) {
      return std::unexpected(win32::lastError());
    }
  }
  // Into the job before it runs a single instruction, so nothing it starts
  // escapes it. A tapeloom that itself runs in a job that forbids this still
  // records; its children then just do not end with it.
  if (const HANDLE job = childJob()) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  state->process = UniqueHandle(pi.hProcess);
  state->pid = pi.dwProcessId;
  state->streams_end_at_exit = cmd.streams_end_at_exit;
  if (err_read) {
    // The state's handle outlives the thread: ~State joins it before the
    // handle closes.
    const HANDLE exits = cmd.streams_end_at_exit ? state->process.get() : nullptr;
    state->forwarder = std::thread([h = std::move(err_read), observer = cmd.err_observer,
                                    only = cmd.err_observer_only && cmd.err_observer, exits] {
      const std::function<void(std::string_view)> pass = [&](std::string_view line) {
        if (observer) observer(line);
        if (!only) passChildLine(line);
      };
      LineSplitter lines;
      // A read error ends the log as its end does: there is nothing more to pass on.
      (void)readPipe(
          h.get(), [&](std::string_view text) { lines.feed(text, pass); }, exits);
      lines.finish(pass);
    });
  }
  return Process(std::move(state));
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::uint32_t Process::pid() const {
  return s_ ? s_->pid : 0;
}

Status Process::writeInput(std::string_view data) {
  if (!s_ || !s_->in) return fail("standard input is not a pipe");
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(s_->in.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return std::unexpected(win32::lastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

void Process::closeInput() {
  if (s_) s_->in.reset();
}

Expected<std::string> Process::readOutput() {
  std::string data;
  if (Status read = readOutput([&](std::string_view text) { data += text; }); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return data;
}

Status Process::readOutput(const std::function<void(std::string_view)>& take) {
  if (!s_ || !s_->out) return fail("standard output is not collected");
  const Status read =
      readPipe(s_->out.get(), take, s_->streams_end_at_exit ? s_->process.get() : nullptr);
  s_->out.reset();
  return read;
}

Status Process::wait() {
  if (!s_) return fail("no process");
  if (WaitForSingleObject(s_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win32::lastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(s_->process.get(), &code)) return std::unexpected(win32::lastError());
  s_->joinForwarder();
  if (code != 0) return std::unexpected(exitStatusError(code));
  return {};
}

bool Process::exitsWithin(std::chrono::milliseconds timeout) {
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1);
  return WaitForSingleObject(s_->process.get(), static_cast<DWORD>(ms)) != WAIT_TIMEOUT;
}

// A child without a console of its own has no request to stop that it would
// take; every one ends it. Windows has no process groups to reach either.
void Process::send(StopAsk ask, StopScope) {
  if (ask == StopAsk::Nothing || ask == StopAsk::Input) return;
  if (s_ && WaitForSingleObject(s_->process.get(), 0) == WAIT_TIMEOUT)
    TerminateProcess(s_->process.get(), 1);
}

void killAllChildren() {
  if (const HANDLE job = childJob()) TerminateJobObject(job, 1);
}

std::string thisProgram() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return win32::narrow(self);
}

Expected<std::string> findProgram(std::string_view name) {
  const std::string n(name);
  const std::vector<std::string> exts = executableExtensions();
  if (n.find_first_of(":\\/") != std::string::npos) {
    if (auto found = findWithExtensions(n, exts)) return *found;
    return fail("\"" + n + "\": no executable file there");
  }
  const std::string path = lookupEnv("PATH").value_or("");
  std::string_view rest = path;
  for (;;) {
    const std::size_t semi = rest.find(';');
    std::string dir(rest.substr(0, semi));
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // An empty entry is skipped: the current folder is searched only when PATH names it.
    if (!dir.empty()) {
      if (auto found = findWithExtensions(pathJoin({dir, n}), exts)) return *found;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return fail("\"" + n + "\": executable file not found in %PATH%");
}

}  // namespace tapeloom::platform
