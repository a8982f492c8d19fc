#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/fs.h"
#include "internal/platform/posix.h"
#include "internal/platform/process.h"
#include "internal/platform/stdio.h"

extern char** environ;

namespace tapeloom::platform {

struct Process::State {
  pid_t pid = 0;
  posix::UniqueFd in;   // write end of the child's standard input
  posix::UniqueFd out;  // read end of the child's standard output
  std::mutex mu;        // guards reaped/status and every use of pid after the start
  bool reaped = true;   // nothing to end or reap until the spawn succeeds
  int status = 0;
  bool streams_end_at_exit = false;
  std::thread forwarder;  // passes the child's standard error on, a line at a time
  std::once_flag forwarded;

  // Whether the child has exited, reaped or not yet; under mu. A wait() on
  // another thread may have reaped it; its id then no longer answers waitid at
  // all, so the flag comes first.
  bool exitedLocked() {
    if (reaped) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  bool exited() {
    std::lock_guard lock(mu);
    return exitedLocked();
  }

  // Signals the child, or the process group it leads, while it can still be
  // told from a reused process id.
  void signal(int sig, bool group = false) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(group ? -pid : pid, sig);
  }

  // All the child wrote has been passed on once its end of the pipe is closed.
  void joinForwarder() {
    std::call_once(forwarded, [this] {
      if (forwarder.joinable()) forwarder.join();
    });
  }

  // Ends a child that is still running before its pipes close, so it cannot
  // take the closed pipe for a request to finish normally.
  ~State() {
    {
      std::lock_guard lock(mu);
      if (!reaped) {
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      }
    }
    joinForwarder();
  }
};

void registerChild(const std::shared_ptr<Process::State>& state);

namespace {

// The guard's state, in the forked copy of tapeloom that runs it.
volatile sig_atomic_t guarded_pid = 0;
volatile sig_atomic_t parent_signal = 0;
volatile sig_atomic_t parent_signal_sent = 0;
volatile sig_atomic_t to_group = 0;

// The guard leads the group, so it takes its own signals out of the way
// before it sends them there.
void killGroup(int sig) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(sig, &ign, nullptr);
  ::kill(-::getpgrp(), sig);
}

void groupLate(int) {
  ::kill(-::getpgrp(), SIGKILL);
}

void forwardSignal(int sig) {
  if (guarded_pid > 0) ::kill(guarded_pid, sig);
}

void parentDied(int) {
  if (parent_signal_sent == 0 && guarded_pid > 0) {
    parent_signal_sent = 1;
    if (to_group == 0) {
      ::kill(guarded_pid, parent_signal);
      return;
    }
    killGroup(parent_signal);
    ::alarm(1);
  }
}

// Linux sends the parent-death signal each time the thread that is the
// child's parent ends, and the child is handed from thread to thread while a
// multi-threaded tapeloom dies: FFmpeg would see several SIGINTs, and takes a
// second one as "abort without finishing the file". So the forked copy of
// tapeloom, single-threaded, stays between the two as a guard: it turns any
// number of parent-death signals into exactly one, passes SIGINT and SIGTERM
// on, and ends as the child ended. It returns only in the child, which goes on
// to the exec. Only async-signal-safe calls here.
void runGuard(int signal, bool group, pid_t parent, int report_fd) {
  parent_signal = signal;
  to_group = group ? 1 : 0;
  struct sigaction on {};
  on.sa_handler = groupLate;
  ::sigaction(SIGALRM, &on, nullptr);
  on.sa_handler = parentDied;
  ::sigaction(SIGUSR1, &on, nullptr);
  on.sa_handler = forwardSignal;
  ::sigaction(SIGINT, &on, nullptr);
  ::sigaction(SIGTERM, &on, nullptr);
  sigset_t held, none;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigemptyset(&none);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0 || ::getppid() != parent) ::_exit(127);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGUSR1, &dfl, nullptr);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    ::sigaction(SIGALRM, &dfl, nullptr);
    // The guard ended by SIGKILL (tapeloom's kill): the child ends with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return;  // on to the exec
  }
  guarded_pid = child;
  ::close(report_fd);  // the child's copy closes at its exec, or reports
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  // The child is gone with tapeloom; what it left behind goes too.
  if (to_group != 0 && parent_signal_sent != 0) ::kill(-::getpgrp(), SIGKILL);
  if (WIFSIGNALED(status)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(WTERMSIG(status), &dfl, nullptr);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

Status makePipe(posix::UniqueFd& read, posix::UniqueFd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(posix::lastError());
  read = posix::UniqueFd(fds[0]);
  write = posix::UniqueFd(fds[1]);
  return {};
}

// The pipes to a child's standard streams that the command asks for.
struct StdioPipes {
  posix::UniqueFd child_in, child_out, child_err;  // the child's ends
  posix::UniqueFd in;                              // write end of its standard input
  posix::UniqueFd out;                             // read end of its standard output
  posix::UniqueFd err;                             // read end of its standard error

  // Once the child holds its copies: a reader then sees the end of a stream
  // when the child closes it.
  void closeChildEnds() {
    child_in.reset();
    child_out.reset();
    child_err.reset();
  }
};

Expected<StdioPipes> makeStdioPipes(const Command& cmd) {
  StdioPipes p;
  if (cmd.in == Stdio::Pipe) {
    if (auto st = makePipe(p.child_in, p.in); !st) return std::unexpected(st.error());
  }
  if (cmd.out == Stdio::Collect) {
    if (auto st = makePipe(p.out, p.child_out); !st) return std::unexpected(st.error());
  }
  if (cmd.err == Stdio::ParentStderrLines) {
    if (auto st = makePipe(p.err, p.child_err); !st) return std::unexpected(st.error());
  }
  return p;
}

// Where one standard stream of the child comes from: a descriptor to copy, or
// -1 for the null device, which also stands in for a Stdio its stream cannot have.
int streamSource(Stdio how, const posix::UniqueFd& pipe_end) {
  switch (how) {
    case Stdio::Pipe:
    case Stdio::Collect:
    case Stdio::ParentStderrLines:
      return pipe_end.get();
    case Stdio::ParentStderr:
      return STDERR_FILENO;
    case Stdio::Null:
      break;
  }
  return -1;
}

// Everything the child half needs, prepared before the fork: between fork and
// exec only async-signal-safe calls, since another thread may have held any
// lock (the allocator's among them) at the moment of the fork.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: tapeloom's own
  int sources[3];   // each standard stream's streamSource
  bool new_session;
  int parent_death_signal;
  bool parent_death_once;
  bool parent_death_group;
  bool ignore_sigpipe;
  bool lower_priority;
  pid_t parent;
  int report_fd;  // the write end of the pipe that reports a failed start
};

ChildSetup childSetup(const Command& cmd, const StdioPipes& pipes, const std::vector<char*>& argv,
                      const std::vector<char*>& envp, int report_fd) {
  return {
      .program = cmd.program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
      .sources =
          {
              streamSource(cmd.in == Stdio::Pipe ? Stdio::Pipe : Stdio::Null, pipes.child_in),
              streamSource(cmd.out == Stdio::Pipe || cmd.out == Stdio::ParentStderrLines
                               ? Stdio::Null
                               : cmd.out,
                           pipes.child_out),
              streamSource(
                  cmd.err == Stdio::Pipe || cmd.err == Stdio::Collect ? Stdio::Null : cmd.err,
                  pipes.child_err),
          },
      .new_session = cmd.new_session,
      .parent_death_signal = cmd.parent_death_signal,
      .parent_death_once = cmd.parent_death_once,
      .parent_death_group = cmd.parent_death_group && cmd.new_session,
      // A log that tapeloom passes on loses its reader when tapeloom dies; the
      // child must then live on to finish its work (FFmpeg its file), not die
      // of its next log line.
      .ignore_sigpipe = cmd.err == Stdio::ParentStderrLines,
      .lower_priority = cmd.lower_priority,
      .parent = ::getpid(),
      .report_fd = report_fd,
  };
}

// execve's argument list; it points into cmd.
std::vector<char*> argumentVector(const Command& cmd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// execve's environment: tapeloom's own without the names the command sets,
// then the command's variables, which `own` holds as "NAME=value".
std::vector<char*> environmentVector(const Command& cmd, std::vector<std::string>& own) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(cmd.env.begin(), cmd.env.end(), [&](const auto& var) {
      return entry.starts_with(var.first) && entry.substr(var.first.size()).starts_with('=');
    });
    if (!replaced) envp.push_back(*e);
  }
  own.clear();
  for (const auto& [name, value] : cmd.env) own.push_back(name + "=" + value);
  for (std::string& e : own) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

// The child's way out when its set-up or its exec fails: the cause to the
// parent, which reaps it and reports the start as failed.
[[noreturn]] void reportStartFailure(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child half of the start: sets the forked copy up as the command asks and
// turns it into the program. Only async-signal-safe calls; never returns.
[[noreturn]] void runChild(const ChildSetup& c) {
  if (c.parent_death_signal != 0 && !c.parent_death_once) {
    if (::prctl(PR_SET_PDEATHSIG, c.parent_death_signal) != 0)
      reportStartFailure(c.report_fd, errno);
    if (::getppid() != c.parent) ::_exit(127);  // tapeloom is already gone
  }
  if (c.new_session && ::setsid() < 0) reportStartFailure(c.report_fd, errno);
  // Only ever lowered: raising it again takes a privilege tapeloom lacks.
  // Five steps give about a third of the processor time of a normal one:
  // ahead of it the wanted work goes first, yet the rest is not starved on
  // a machine busy with other work (ten steps left it a tenth, and copies
  // that took 17 times the video's length there).
  if (c.lower_priority) {
    const int now = ::getpriority(PRIO_PROCESS, 0);
    (void)::setpriority(PRIO_PROCESS, 0, std::min(now + 5, 19));
    // With autogroups (Linux's default for desktops) a session of its own is
    // a group of its own, weighed against the others by the group's nice
    // value alone, whatever its processes' are; a kernel without them has no
    // such file.
    if (c.new_session) {
      const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
      }
    }
  }
  // tapeloom ignores SIGPIPE and blocks its stop signals for its own
  // handling; a child must inherit neither.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (c.ignore_sigpipe) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    int from = c.sources[fd];
    if (from < 0) {
      from = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (from < 0) reportStartFailure(c.report_fd, errno);
    }
    if (from == fd) {
      ::fcntl(fd, F_SETFD, 0);  // keep it across the exec
    } else if (::dup2(from, fd) < 0) {
      reportStartFailure(c.report_fd, errno);
    }
  }
  if (c.dir != nullptr && ::chdir(c.dir) != 0) reportStartFailure(c.report_fd, errno);
  if (c.parent_death_once)
    runGuard(c.parent_death_signal, c.parent_death_group, c.parent, c.report_fd);
  ::execve(c.program, c.argv, c.envp);
  reportStartFailure(c.report_fd, errno);
}

// What the child reported before its exec (its errno), read until the exec
// closes the pipe; nothing when the exec succeeded.
std::optional<int> startFailure(const posix::UniqueFd& report_read) {
  int child_errno = 0;
  ssize_t n = 0;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n > 0) return child_errno;
  return std::nullopt;
}

// Whether the pipe has something to read (or has ended) within the timeout.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Hands what the pipe brings to take until its end. With exited, also once
// the child has exited, and then only what the pipe holds at that moment:
// everything the child wrote is in it, and whatever it left running may keep
// the pipe open for good.
Status readPipe(int fd, const std::function<void(std::string_view)>& take,
                const std::function<bool()>& exited) {
  char buf[64 * 1024];
  std::optional<std::size_t> left;  // once the child has exited: what the pipe still holds
  for (;;) {
    if (exited && !left) {
      if (exited()) {
        int held = 0;
        if (::ioctl(fd, FIONREAD, &held) != 0) return std::unexpected(posix::lastError());
        left = static_cast<std::size_t>(held);
      } else if (!readable(fd, std::chrono::milliseconds(50))) {
        continue;
      }
    }
    if (left == 0u) return {};
    const ssize_t n = ::read(fd, buf, left ? std::min(*left, sizeof buf) : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(posix::lastError());
    if (n == 0) return {};
    take(std::string_view(buf, static_cast<std::size_t>(n)));
    if (left) *left -= static_cast<std::size_t>(n);
  }
}

// Passes the child's standard error on, a line at a time, until every holder
// of the pipe's write end has closed it, or until the child's exit when that
// ends its streams.
std::thread forwardLines(posix::UniqueFd fd, std::function<void(std::string_view)> observer,
                         bool observer_only, std::function<bool()> exited) {
  return std::thread([fd = std::move(fd), observer = std::move(observer), observer_only,
                      exited = std::move(exited)] {
    const std::function<void(std::string_view)> pass = [&](std::string_view line) {
      if (observer) observer(line);
      if (!observer_only) passChildLine(line);
    };
    LineSplitter lines;
    // A read error ends the log as its end does: there is nothing more to pass on.
    (void)readPipe(
        fd.get(), [&](std::string_view text) { lines.feed(text, pass); }, exited);
    lines.finish(pass);
  });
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

Expected<Process> Process::start(const Command& cmd) {
  if (auto st = checkArguments(cmd); !st) return std::unexpected(st.error());
  auto pipes = makeStdioPipes(cmd);
  if (!pipes) return std::unexpected(std::move(pipes.error()));
  // The child reports a failed start through this pipe; a successful exec closes it.
  posix::UniqueFd report_read, report_write;
  if (auto st = makePipe(report_read, report_write); !st) return std::unexpected(st.error());
  const std::vector<char*> argv = argumentVector(cmd);
  std::vector<std::string> own_env;
  const std::vector<char*> envp = environmentVector(cmd, own_env);
  const ChildSetup setup = childSetup(cmd, *pipes, argv, envp, report_write.get());
  auto state = std::make_shared<State>();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(posix::lastError());
  if (pid == 0) runChild(setup);

  state->pid = pid;
  state->reaped = false;
  state->in = std::move(pipes->in);
  state->out = std::move(pipes->out);
  report_write.reset();
  pipes->closeChildEnds();
  if (const auto child_errno = startFailure(report_read)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    return std::unexpected(posix::systemError(*child_errno));
  }
  state->streams_end_at_exit = cmd.streams_end_at_exit;
  if (pipes->err) {
    std::function<bool()> exited;
    // The thread ends before the state does (~State joins it).
    if (cmd.streams_end_at_exit) exited = [s = state.get()] { return s->exited(); };
    state->forwarder = forwardLines(std::move(pipes->err), cmd.err_observer,
                                    cmd.err_observer_only && cmd.err_observer, std::move(exited));
  }
  registerChild(state);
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

Expected<std::string> Process::readOutput() {
  std::string data;
  if (Status read = readOutput([&](std::string_view text) { data += text; }); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return data;
}

Status Process::readOutput(const std::function<void(std::string_view)>& take) {
  if (!s_ || !s_->out) return fail("standard output is not collected");
  std::function<bool()> exited;
  if (s_->streams_end_at_exit) exited = [s = s_.get()] { return s->exited(); };
  const Status read = readPipe(s_->out.get(), take, exited);
  s_->out.reset();
  return read;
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
  int status = 0;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->reaped) {
      int st = 0;
      while (::waitpid(s_->pid, &st, 0) < 0 && errno == EINTR) {
      }
      s_->status = st;
      s_->reaped = true;
    }
    status = s_->status;
  }
  // Outside the lock: a forwarder that ends at the child's exit looks at it.
  s_->joinForwarder();
  return outcome(status);
}

bool Process::exitsWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->exitedLocked()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::send(StopAsk ask, StopScope scope) {
  int sig = 0;
  switch (ask) {
    case StopAsk::Interrupt:
      sig = SIGINT;
      break;
    case StopAsk::Terminate:
      sig = SIGTERM;
      break;
    case StopAsk::Kill:
      sig = SIGKILL;
      break;
    case StopAsk::Nothing:
    case StopAsk::Input:
      return;
  }
  if (s_) s_->signal(sig, scope == StopScope::Group);
}

namespace {

// Every child still running, for killAllChildren.
std::mutex children_mu;
std::vector<std::weak_ptr<Process::State>> children;

}  // namespace

void registerChild(const std::shared_ptr<Process::State>& state) {
  std::lock_guard lock(children_mu);
  std::erase_if(children, [](const auto& c) { return c.expired(); });
  children.push_back(state);
}

void killAllChildren() {
  std::lock_guard lock(children_mu);
  for (const auto& c : children) {
    if (const auto state = c.lock()) state->signal(SIGKILL);
  }
}

std::string thisProgram() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return self;
}

Expected<std::string> findProgram(std::string_view name) {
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
