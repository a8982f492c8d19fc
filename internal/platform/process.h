#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

// Child processes: started from an argument list, never through a shell.
namespace tapeloom::platform {

// Where one standard stream of the child goes.
enum class Stdio {
  Null,          // the null device
  Pipe,          // standard input only: a pipe whose write end the parent keeps
  Collect,       // standard output only: read back with Process::readOutput
  ParentStderr,  // tapeloom's own standard error
  // Standard error only: tapeloom's own, passed on a line at a time, where a
  // carriage return ends a line too. A child's progress line that ends in
  // "\r" then never glues itself to the next line tapeloom writes.
  ParentStderrLines,
};

struct Command {
  std::string program;            // a full path, as findProgram gives it
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working folder; empty: tapeloom's own
  // Variables the child gets on top of tapeloom's own environment, each
  // replacing one of the same name (on Windows in any letter case).
  std::vector<std::pair<std::string, std::string>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Windows: the child gets a console window of its own, and its standard
  // streams are that console's (in, out and err are not used), so that what it
  // shows is seen in that window.
  bool new_console = false;
  // Windows, with new_console: the title of that console's window (STARTUPINFO's
  // lpTitle), which stays until a program in it sets another; "" for Windows'
  // own, the program's path.
  std::string console_title;
  // POSIX: the child leads a session (and process group) of its own, so that
  // terminateGroup reaches everything it starts.
  bool new_session = false;
  // POSIX: the signal the child gets when tapeloom dies, even by SIGKILL (of
  // the thread that started it, so only the main flow sets it). Windows: every
  // child is in a job that ends with tapeloom anyway.
  int parent_death_signal = 0;
  // POSIX: that signal comes exactly once. Linux sends it again each time a
  // thread of a dying multi-threaded parent ends; a guard process (pid() is
  // then its id) stands between the two, passes SIGINT and SIGTERM on, and
  // ends as the child does.
  bool parent_death_once = false;
  // POSIX, with new_session and parent_death_once: the guard passes the
  // parent-death signal to the child's whole group, and a second later, or
  // once the child has ended, kills what is left of it, so that nothing the
  // child started in the background outlives tapeloom.
  bool parent_death_group = false;
  // With err = ParentStderrLines: sees each line (with its "\n") just before it
  // is passed on, on the thread that passes it on. The child's log is how
  // FFmpeg says what it knows and nothing else does (when its first frame was).
  std::function<void(std::string_view)> err_observer;
  // The observer alone gets the lines: they are not passed on (it passes them
  // on in a form of its own).
  bool err_observer_only = false;
  // The child's exit is the end of what it says: once it has exited, standard
  // output (Collect) and standard error (ParentStderrLines) give what they
  // hold at that moment and end, even while a process it left running keeps
  // them open. Otherwise they end when every holder has closed them.
  bool streams_end_at_exit = false;
  // The child runs below tapeloom's own priority (POSIX: nice 5; Windows:
  // below normal), so that work that is waited for gets the processors first.
  bool lower_priority = false;
};

// What one step of a stop asks of the child.
enum class StopAsk {
  Nothing,    // nothing: the child is expected to end by itself
  Input,      // StopStep::input on standard input, which is then closed ("q" to FFmpeg)
  Interrupt,  // as Ctrl+C in its terminal would (SIGINT); Windows: ends it
  Terminate,  // SIGTERM; Windows: ends it
  Kill,       // ends it at once
};

// Whom the signals of a stop reach.
enum class StopScope {
  Child,
  // POSIX: the child's process group (Command::new_session). The leader may
  // end while what it started lingers on in the group, so the group is killed
  // once the leader has ended. Windows: the child alone.
  Group,
};

// One step of a stop, after reproc's reproc_stop: ask, then give the child at
// most `wait` to end before the next step.
struct StopStep {
  StopAsk ask = StopAsk::Nothing;
  std::string_view input;  // for StopAsk::Input
  std::chrono::milliseconds wait{0};
};

struct Stopped {
  Status outcome;          // the child's, as wait() gives it
  bool escalated = false;  // the first step was not enough
};

// A started child. Destroying a Process whose child still runs ends the child
// and reaps it, so no way out of a caller leaves a process behind.
class Process {
 public:
  static Expected<Process> start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  std::uint32_t pid() const;

  // Standard input, when started with Stdio::Pipe.
  Status writeInput(std::string_view data);
  void closeInput();

  // Reads standard output to its end, when started with Stdio::Collect.
  Expected<std::string> readOutput();
  // The same, handing each piece on as it comes, for output too large to hold
  // (FFmpeg's raw frames).
  Status readOutput(const std::function<void(std::string_view)>& take);

  // Blocks until the child has exited; exit status 0 is success, anything else
  // the error "exit status N". Safe to call from one thread while another calls
  // kill; a second call returns the same outcome again.
  Status wait();

  // Waits at most the timeout (0: only looks); the outcome once the child has
  // exited, nothing while it runs.
  std::optional<Status> waitFor(std::chrono::milliseconds timeout);

  // Asks the child to stop as Ctrl+C in its terminal would (SIGINT). Windows
  // has no such request for a child without a console of its own: it is ended.
  void interrupt();

  // Asks the child to end (SIGTERM); Windows: ends it.
  void terminate();

  // Ends the child at once (no-op once it has exited).
  void kill();

  // Takes the steps in order until the child has ended; one that outlasts
  // them all is killed. Either way it has been reaped when this returns, so no
  // caller's way of stopping leaves it running. Safe to call from one thread
  // while another waits.
  Stopped stop(const std::vector<StopStep>& steps, StopScope scope = StopScope::Child);

  // POSIX: asks the child's process group to end (SIGTERM), and ends it
  // (SIGKILL) after the grace period. Windows: kill(). Either way the child
  // has been reaped when this returns.
  void terminateGroup(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // The platform's half of a stop: a signal to the child or its group (none
  // once the child has been reaped), and a wait for its end that does not reap
  // it, so that its group can still be told after the leader has ended.
  void send(StopAsk ask, StopScope scope);
  bool exitsWithin(std::chrono::milliseconds timeout);

  std::shared_ptr<State> s_;
};

// Ends every child tapeloom started that is still running, at once: the
// answer to a second request to stop.
void killAllChildren();

// Cuts text into lines at "\n", "\r\n" or a lone "\r" and hands each on with
// a "\n" of its own, whole; shared by the platforms' standard-error forwarders.
class LineSplitter {
 public:
  void feed(std::string_view text, const std::function<void(std::string_view)>& out);
  void finish(const std::function<void(std::string_view)>& out);

 private:
  std::string pending_;
  bool after_cr_ = false;
};

// While one lives, what children pass on a line at a time (ParentStderrLines)
// goes to the end of its file instead of to tapeloom's standard error, which
// then carries tapeloom's own progress events alone. The file is made at the
// first line. One at a time: a second one takes over until it goes.
class ChildLog {
 public:
  explicit ChildLog(std::string path);
  ~ChildLog();
  ChildLog(const ChildLog&) = delete;
  ChildLog& operator=(const ChildLog&) = delete;

 private:
  std::string path_;
};

// One line of a child's standard error, passed on: to the ChildLog's file
// while one lives (tapeloom's standard error should that fail), else to
// tapeloom's standard error. The platforms' forwarders use it.
void passChildLine(std::string_view line);

// Starts the program, collects its standard output whole and waits for it.
Expected<std::string> runCollect(Command cmd);

// Starts the program and waits for it.
Status runWait(const Command& cmd);

// Looks a program up on PATH with the platform's executable extensions (PATHEXT
// on Windows). A bare name is never taken from the current folder unless that
// folder is on PATH; a name with a folder part is checked as given.
Expected<std::string> findProgram(std::string_view name);

// This program's own executable file, links resolved; "" when the system
// does not say.
std::string thisProgram();

// A program that ships with this one: the file of that name (on Windows with
// one of the executable extensions) in this program's own folder. Never one
// from PATH, which would make the copy that runs depend on the user's PATH.
Expected<std::string> findCompanion(std::string_view name);

// Refuses a command that no platform can pass on whole: an argument holding NUL.
Status checkArguments(const Command& cmd);

// The text of an exit error, shared by both platforms.
Error exitStatusError(std::int64_t status);

// The exit status an outcome of wait() stands for: 0 for success, N for
// exitStatusError(N); nothing for any other failure (a signal, a wait that
// failed), which has no status to give.
std::optional<std::int64_t> exitStatusOf(const Status& outcome);

}  // namespace tapeloom::platform
