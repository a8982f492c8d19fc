#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/fs.h"
#include "internal/platform/posix.h"
#include "internal/platform/process.h"

extern char** environ;

namespace tapeloom::platform {

struct Process::State {
  pid_t pid = 0;
  posix::UniqueFd in;   // write end of the child's standard input
  posix::UniqueFd out;  // read end of the child's standard output
  std::mutex mu;        // guards reaped/status and every use of pid after the start
  bool reaped = true;   // nothing to end or reap until the spawn succeeds
  int status = 0;

  // Ends a child that is still running before its pipes close, so it cannot
  // take the closed pipe for a request to finish normally.
  ~State() {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

Status makePipe(posix::UniqueFd& read, posix::UniqueFd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(posix::lastError());
  read = posix::UniqueFd(fds[0]);
  write = posix::UniqueFd(fds[1]);
  return {};
}

Status outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(exitStatusError(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail("killed by signal " + std::to_string(WTERMSIG(status)));
  return fail("ended with wait status " + std::to_string(status));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<Process> Process::start(const Command& cmd) {
  if (auto st = checkArguments(cmd); !st) return std::unexpected(st.error());
  auto state = std::make_shared<State>();
  SpawnSetup setup;
  posix::UniqueFd child_in, child_out;  // the child's ends, closed here after the spawn

  if (cmd.in == Stdio::Pipe) {
    if (auto st = makePipe(child_in, state->in); !st) return std::unexpected(st.error());
  }
  if (cmd.out == Stdio::Collect) {
    if (auto st = makePipe(state->out, child_out); !st) return std::unexpected(st.error());
  }
  const auto route = [&](int fd, Stdio how, const posix::UniqueFd& pipe_end) {
    switch (how) {
      case Stdio::Pipe:
      case Stdio::Collect:
        posix_spawn_file_actions_adddup2(&setup.actions, pipe_end.get(), fd);
        break;
      case Stdio::ParentStderr:
        posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, fd);
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_RDWR, 0);
        break;
    }
  };
  route(STDIN_FILENO, cmd.in == Stdio::Pipe ? Stdio::Pipe : Stdio::Null, child_in);
  route(STDOUT_FILENO, cmd.out == Stdio::Pipe ? Stdio::Null : cmd.out, child_out);
  route(STDERR_FILENO, cmd.err == Stdio::Pipe || cmd.err == Stdio::Collect ? Stdio::Null : cmd.err,
        {});
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());

  // tapeloom ignores SIGPIPE for its own writes; a child must not inherit that.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int err =
      posix_spawn(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return std::unexpected(posix::systemError(err));
  state->pid = pid;
  state->reaped = false;
  return Process(std::move(state));
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::uint32_t Process::pid() const {
  return s_ ? static_cast<std::uint32_t>(s_->pid) : 0;
}

Status Process::writeInput(std::string_view data) {
  if (!s_ || !s_->in) return fail("standard input is not a pipe");
  while (!data.empty()) {
    const ssize_t n = ::write(s_->in.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::lastError());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Process::closeInput() {
  if (s_) s_->in.reset();
}

Result<std::string> Process::readOutput() {
  if (!s_ || !s_->out) return fail("standard output is not collected");
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(s_->out.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::lastError());
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  s_->out.reset();
  return data;
}

Status Process::wait() {
  if (!s_) return fail("no process");
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return outcome(s_->status);
  }
  // Wait for the exit without reaping, so that kill() on another thread can
  // never signal a process id that has already been handed to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(s_->mu);
  if (!s_->reaped) {
    int st = 0;
    while (::waitpid(s_->pid, &st, 0) < 0 && errno == EINTR) {
    }
    s_->status = st;
    s_->reaped = true;
  }
  return outcome(s_->status);
}

void Process::kill() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (!s_->reaped) ::kill(s_->pid, SIGKILL);
}

void Process::terminateGroup(std::chrono::milliseconds grace) {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return;
    ::kill(-s_->pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      // A wait() on another thread may have reaped the child meanwhile; its id
      // then no longer answers waitid at all, so the flag is asked first.
      std::lock_guard lock(s_->mu);
      if (s_->reaped) return;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The leader may be gone while what it started lingers on in its group.
  std::lock_guard lock(s_->mu);
  if (!s_->reaped) ::kill(-s_->pid, SIGKILL);
}

Result<std::string> findProgram(std::string_view name) {
  const std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return fail("\"" + n + "\": no executable file there");
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // An empty entry would mean the current folder, which is never searched by accident.
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + n;
      if (isExecutableFile(candidate)) {
        if (dir[0] == '/') return candidate;
        char* cwd = ::getcwd(nullptr, 0);
        const std::string abs =
            cleanPath(std::string(cwd != nullptr ? cwd : ".") + "/" + candidate);
        std::free(cwd);
        return abs;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("\"" + n + "\": executable file not found in $PATH");
}

}  // namespace tapeloom::platform
