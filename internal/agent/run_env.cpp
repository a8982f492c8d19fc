// The run's roles wired to the real workspace, window layer, launcher, capture
// and copies.
#include "internal/actor/screen/screen.h"
#include "internal/actor/screen/typing.h"
#include "internal/agent/console.h"
#include "internal/agent/run.h"
#include "internal/agent/workspace.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/verify/verify.h"

namespace tapeloom::agent {
namespace {

// Keeps no state of its own: what must last for the run (the lock, the private folder, the
// children's log) is handed back as an object that the caller holds, and ends when that object
// goes.
class RealWorkspace : public Workspace {
 public:
  std::string DefaultCwd() override { return defaultAgentCwd(); }
  std::string Absolute(const std::string& path) override { return platform::absolutePath(path); }
  Status MakeDirs(const std::string& dir) override { return platform::makeDirs(dir); }
  tapeloom::Expected<platform::FileLock> Claim(const std::string& cwd) override {
    // The lock is a file inside the folder it guards, under the one name that Empty leaves
    // standing.
    return platform::lockFile(platform::pathJoin({cwd, kLockName}));
  }
  Status Remove(const std::string& path) override { return platform::removeFile(path); }
  tapeloom::Expected<std::size_t> Empty(const std::string& dir) override {
    // Must spare the same name that Claim locks: the run empties its default folder while it holds
    // the claim, and would otherwise delete its own lock file.
    return emptyFolder(dir, kLockName);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return platform::renameReplace(from, to);
  }
  tapeloom::Expected<platform::FileInfo> Stat(const std::string& path) override {
    return platform::statPath(path);
  }
  tapeloom::Expected<OwnFolder> RunFolder() override {
    auto folder = platform::PrivateFolder::make("tapeloom-run-");
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Copied out before the folder is moved into its holder below; a moved-from folder could no
    // longer be asked for its path.
    std::string path = folder->path();
    // The holder is a shared_ptr<void>, yet it still runs PrivateFolder's destructor: make_shared
    // fixed the deleter before the type was erased.
    return OwnFolder{std::move(path),
                     std::make_shared<platform::PrivateFolder>(std::move(*folder))};
  }
  std::shared_ptr<void> LogChildren(const std::string& path) override {
    (void)platform::removeFile(path);
    // The removal above may fail without a word, since usually there is no earlier log. Logging
    // lasts until the last copy of this holder goes, so a caller that drops the result ends it at
    // once.
    return std::make_shared<platform::ChildLog>(path);
  }
  Status Write(const std::string& path, const std::string& text) override {
    // Whole or not at all: a reader never finds half a file.
    const std::string part = path + ".tapeloom-part";
    // The text goes to a neighbour first: "out.vtt" is written as "out.vtt.tapeloom-part". Being
    // in the same folder, it can take the final name by a rename rather than a second copy.
    auto st = platform::writeFile(part, text);
    // Only a complete part replaces the file; after a failed write, whatever stood at the path
    // stays as it was.
    if (st) st = platform::renameReplace(part, path);
    // The clean-up's own result is dropped, so that the caller gets the write's or rename's error
    // and not one about the leftover.
    if (!st) (void)platform::removeFile(part);
    return st;
  }
  tapeloom::Expected<std::string> Read(const std::string& path) override {
    return platform::readFile(path);
  }
};

class RealAgentHome : public AgentHome {
 public:
  Status Trust(const std::string& cwd) override { return ensureTrusted(cwd); }
  void ClearSessions(const std::string& cwd, const Progress& report) override {
    clearAgentSessions(cwd, report);
  }
  std::string Transcript(const std::string& cwd, const std::string& session) override {
    return transcriptPath(cwd, session);
  }
};

class PlatformShell : public Shell {
 public:
  Status Run(const std::string& command, std::chrono::milliseconds bound,
             std::function<bool()> cancelled) override {
    return runShell(command, bound, cancelled);
  }
};

class ScreenDisplays : public Displays {
 public:
  std::pair<std::int64_t, std::int64_t> PrimarySize() override {
    return screen::PrimaryMonitorSize();
  }
  std::vector<screen::MonitorInfo> Monitors() override { return screen::MonitorRects(); }
  bool WantsPrivateDisplay(bool asked) override { return screen::WantsVirtualDisplay(asked); }
  tapeloom::Expected<std::unique_ptr<screen::VirtualDisplay>> StartPrivateDisplay(
      std::int64_t w, std::int64_t h) override {
    return screen::StartVirtualDisplay(w, h);
  }
  std::string DisplayFault() override { return screen::DisplayFault(); }
};

class ScreenWindows : public Windows {
 public:
  screen::WindowSet Terminals() override { return screen::SnapshotWindowsByClass(kTerminalClass); }
  screen::Hwnd NewTerminal(const screen::WindowSet& before) override {
    // New means only "not in `before`", so the snapshot has to be taken before the launch, and
    // with the same window class as here.
    return screen::FindNewWindowByClass(kTerminalClass, before);
  }
  screen::Hwnd WindowOf(std::uint32_t pid) override { return screen::FindWindowByPID(pid); }
  screen::Hwnd Titled(std::string_view title) override { return screen::FindWindowByTitle(title); }
  std::string Title(screen::Hwnd window) override { return screen::WindowTitleByHandle(window); }
  Status MoveAndSize(screen::Hwnd window, std::int64_t x, std::int64_t y, std::int64_t w,
                     std::int64_t h) override {
    return screen::MoveWindowByHandle(window, x, y, w, h);
  }
  Status Place(screen::Hwnd window, std::int64_t x, std::int64_t y) override {
    return screen::PlaceWindowByHandle(window, x, y);
  }
  Status PlaceByTitle(std::string_view title, std::int64_t x, std::int64_t y, std::int64_t w,
                      std::int64_t h, std::int64_t timeout_ms) override {
    // Can block for the whole time-out while it waits for the window, so it does not belong on the
    // thread that watches the recording.
    return screen::MoveWindow(title, x, y, w, h, timeout_ms);
  }
  void Focus(screen::Hwnd window) override { screen::ForceFocusByHandle(window); }
  void Hide(std::string_view title, bool exact, screen::Hwnd except) override {
    screen::HideWindowsByTitle(title, exact, except);
  }
};

class ConsoleLauncher : public Launcher {
 public:
  Status Check(const AgentStart& agent) override { return CheckAgentCommandLine(agent); }
  tapeloom::Expected<std::string> Helper() override { return platform::findCompanion(kHelperName); }
  tapeloom::Expected<std::shared_ptr<AgentConsole>> Launch(const AgentStart& agent, std::int64_t x,
                                                           std::int64_t y,
                                                           const Progress& report) override {
    return LaunchClaudeInConsole(agent, x, y, report);
  }
  std::string Describe(screen::Hwnd window, bool terminal) override {
    return describeConsole(window, terminal);
  }
  const ConsoleWords& Words() override { return kConsoleWords; }
  std::optional<Rect> DefaultConsole(std::int64_t monitor_w, std::int64_t monitor_h) override {
    return defaultConsoleRect(monitor_w, monitor_h);
  }
};

class ScreenKeyboard : public Keyboard {
 public:
  bool AwaitInput(screen::Hwnd window, std::chrono::milliseconds settle,
                  std::chrono::milliseconds limit,
                  const std::function<bool()>& cancelled) override {
    return screen::AwaitSettledWindow(window, settle, limit, cancelled);
  }
  Status Type(screen::Hwnd window, std::string_view text,
              const std::function<bool()>& cancelled) override {
    // Takes the default pace; the Keyboard role has no parameter for it, so another pace for real
    // runs has to be set here.
    return screen::TypeInto(window, text, screen::TypingPace{}, cancelled);
  }
};

// Owns one screen::Actor and forwards to it, changing only the unit of the first frame's time.
class ActorCapture : public Capture {
 public:
  // The actor must come fully set up (origin, pointer): nothing in this class reaches those fields
  // later.
  explicit ActorCapture(screen::Actor a) : a_(std::move(a)) {}
  Status Start(const std::string& output) override { return a_.Start(output); }
  std::optional<Status> Ended() override { return a_.Ended(); }
  Status Stop() override { return a_.Stop(); }
  Status Screenshot(const std::string& output, const std::function<bool()>& cancelled) override {
    return a_.Screenshot(output, cancelled);
  }
  // Microseconds become milliseconds. Integer division cuts towards zero, so half a unit is added
  // with the value's own sign: 1499 gives 1, 1500 gives 2, -1500 gives -2.
  std::optional<std::int64_t> FirstFrameMs() override {
    const auto us = a_.FirstFrameMicros();
    // Stays "nothing" rather than 0, which would read as a frame taken at the epoch.
    if (!us) return std::nullopt;
    // To the nearest ms: a frame stamped at .9996 was taken nearer to .001.
    return (*us + (*us >= 0 ? 500 : -500)) / 1000;
  }

 private:
  screen::Actor a_;
};

class ActorRecorder : public Recorder {
 public:
  std::unique_ptr<Capture> NewCapture(const CaptureSpec& c) override {
    // Gdigrab takes desktop coordinates, with the monitor's position already added by the run: x
    // 100 on a monitor at 1920 arrives as 2020. Setting the origin here as well would count it
    // twice.
    if (c.kind == CaptureSpec::Gdigrab) {
      screen::Actor actor = screen::NewGdigrab(c.x, c.y, c.w, c.h);
      actor.drawMouse = c.show_pointer;
      return std::make_unique<ActorCapture>(std::move(actor));
    }
    // A region's x and y stay relative to its output, so the same 100 arrives as 100; the whole
    // output needs only its size.
    screen::Actor actor = c.kind == CaptureSpec::Region
                              ? screen::NewForRegion(c.output_idx, c.x, c.y, c.w, c.h)
                              : screen::NewForOutput(c.output_idx, c.w, c.h);
    // A region is relative to its output just as the whole output is; a backend
    // that records the whole desktop needs the output's place for both.
    actor.originX = c.origin_x;
    actor.originY = c.origin_y;
    actor.drawMouse = c.show_pointer;
    // Moved in last, once every field is set, because the capture gets the actor as it is now.
    return std::make_unique<ActorCapture>(std::move(actor));
  }
  tapeloom::Expected<std::int64_t> Check(const std::string& video) override {
    auto probe = verify::probeVideo(video);
    if (!probe) return std::unexpected(std::move(probe.error()));
    // Written as !(d > 0) so that NaN is refused too, which d <= 0 would let through. The upper
    // bound rejects infinity and keeps the conversion below in range: 1e9 s is 1e12 ms.
    if (!(probe->duration_s > 0) || probe->duration_s > 1e9)
      return fail("the video has no duration");
    // Cuts rather than rounds: 9.9996 s gives 9999 ms.
    return static_cast<std::int64_t>(probe->duration_s * 1000);
  }
};

class PlatformInterrupts : public Interrupts {
 public:
  std::string By() override { return platform::interruptedBy(); }
  platform::InterruptWatch Watch(std::function<void()> f) override {
    // The caller has to keep the returned watch, as f is called only while it lives; f may already
    // run during this call if a stop was asked for earlier.
    return platform::onInterrupt(std::move(f));
  }
};

}  // namespace

// Builds one object per role; they share nothing through this function, unlike a test's single
// fake world. Timing and check_sign_in are not named, so they keep the defaults from RunEnv: a
// caller that wants others changes the returned value before Run.
RunEnv realRunEnv(std::shared_ptr<Readiness> readiness) {
  // Designated initializers must follow the order in which RunEnv declares its members, so a role
  // moved there has to move here too.
  return RunEnv{.workspace = std::make_shared<RealWorkspace>(),
                .agent_home = std::make_shared<RealAgentHome>(),
                .shell = std::make_shared<PlatformShell>(),
                .displays = std::make_shared<ScreenDisplays>(),
                .windows = std::make_shared<ScreenWindows>(),
                .launcher = std::make_shared<ConsoleLauncher>(),
                .keyboard = std::make_shared<ScreenKeyboard>(),
                .recorder = std::make_shared<ActorRecorder>(),
                .interrupts = std::make_shared<PlatformInterrupts>(),
                .copies = copies::realMakers(),
                .readiness = std::move(readiness),
                .progress = progress};
}

}  // namespace tapeloom::agent
