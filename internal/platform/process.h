#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
};

struct Command {
  std::string program;            // a full path, as findProgram gives it
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working folder; empty: tapeloom's own
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Windows: the child gets a console window of its own, and its standard
  // streams are that console's (in, out and err are not used), so that what it
  // shows is seen in that window.
  bool new_console = false;
  // POSIX: the child leads a session (and process group) of its own, so that
  // terminateGroup reaches everything it starts.
  bool new_session = false;
};

// A started child. Destroying a Process whose child still runs ends the child
// and reaps it, so no way out of a caller leaves a process behind.
class Process {
 public:
  static Result<Process> start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  std::uint32_t pid() const;

  // Standard input, when started with Stdio::Pipe.
  Status writeInput(std::string_view data);
  void closeInput();

  // Reads standard output to its end, when started with Stdio::Collect.
  Result<std::string> readOutput();

  // Blocks until the child has exited; exit status 0 is success, anything else
  // the error "exit status N". Safe to call from one thread while another calls
  // kill; a second call returns the same outcome again.
  Status wait();

  // Ends the child at once (no-op once it has exited).
  void kill();

  // POSIX: asks the child's process group to end (SIGTERM), and ends it
  // (SIGKILL) after the grace period. Windows: kill().
  void terminateGroup(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts the program, collects its standard output whole and waits for it.
Result<std::string> runCollect(Command cmd);

// Starts the program and waits for it.
Status runWait(const Command& cmd);

// Looks a program up on PATH with the platform's executable extensions (PATHEXT
// on Windows). A bare name is never taken from the current folder unless that
// folder is on PATH; a name with a folder part is checked as given.
Result<std::string> findProgram(std::string_view name);

// Refuses a command that no platform can pass on whole: an argument holding NUL.
Status checkArguments(const Command& cmd);

// The text of an exit error, shared by both platforms.
Error exitStatusError(std::int64_t status);

}  // namespace tapeloom::platform
