#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

#include "internal/actor/screen/desktop.h"
#include "internal/actor/screen/virtual_display.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/posix.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace tapeloom::screen {

const std::string_view kVirtualDisplayProgram = "Xvfb";

bool WantsVirtualDisplay(bool asked) {
  return asked || platform::lookupEnv("DISPLAY").value_or("").empty();
}

namespace {

constexpr std::chrono::seconds kStartTimeout{15};

// One entry of an X authority file in libXau's layout (each field a 16-bit
// big-endian length and its bytes): the family FamilyWild (0xFFFF) with an
// empty address and display number matches any display for a client, and the
// server takes every cookie of the file it is given with -auth.
std::string authorityEntry(std::string_view cookie) {
  std::string out;
  const auto field = [&](std::string_view bytes) {
    out += static_cast<char>((bytes.size() >> 8) & 0xFF);
    out += static_cast<char>(bytes.size() & 0xFF);
    out += bytes;
  };
  out += "\xFF\xFF";
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  return out;
}

// The environment a setting had, to be put back.
struct SavedEnv {
  std::string name;
  std::optional<std::string> value;
  void restore() const {
    if (value) {
      platform::setEnv(name, *value);
    } else {
      platform::unsetEnv(name);
    }
  }
};

// A folder only this user can enter, holding the display's cookie; removed
// with it.
struct CookieFolder {
  explicit CookieFolder(std::string d) : dir(std::move(d)) {}
  CookieFolder(const CookieFolder&) = delete;
  CookieFolder& operator=(const CookieFolder&) = delete;
  std::string dir;
  std::string file() const { return platform::pathJoin({dir, "Xauthority"}); }
  ~CookieFolder() {
    (void)platform::removeFile(file());
    ::rmdir(dir.c_str());
  }
};

Expected<std::unique_ptr<CookieFolder>> makeCookieFolder(std::string_view cookie) {
  std::string dir = platform::pathJoin({platform::tempDir(), "tapeloom-display-XXXXXX"});
  if (::mkdtemp(dir.data()) == nullptr) {
    return fail("make a folder for the display's cookie", platform::posix::lastError());
  }
  auto folder = std::make_unique<CookieFolder>(std::move(dir));
  if (auto st = platform::writeFileSynced(folder->file(), authorityEntry(cookie), 0600); !st) {
    return fail("write the display's cookie", std::move(st.error()));
  }
  return folder;
}

class Xvfb : public VirtualDisplay {
 public:
  Xvfb(platform::Process server, std::string name, std::int64_t w, std::int64_t h,
       std::unique_ptr<CookieFolder> cookie)
      : cookie_(std::move(cookie)),
        server_(std::move(server)),
        name_(std::move(name)),
        w_(w),
        h_(h) {}
  ~Xvfb() override {
    // Our own connection goes first, for good: Xlib ends the process when the
    // server under an open connection disappears, and a task still looking
    // for a window must not connect to the display the environment names next.
    ResetDisplayConnection(false);
    for (const SavedEnv& e : saved_) e.restore();
    (void)server_.stop({{.ask = platform::StopAsk::Interrupt, .wait = std::chrono::seconds(5)}});
  }
  std::string Describe() const override {
    return "Xvfb " + name_ + " " + std::to_string(w_) + "x" + std::to_string(h_);
  }
  std::vector<SavedEnv> saved_;

 private:
  std::unique_ptr<CookieFolder> cookie_;  // goes after the server has ended
  platform::Process server_;
  std::string name_;
  std::int64_t w_, h_;
};

}  // namespace

Expected<std::unique_ptr<VirtualDisplay>> StartVirtualDisplay(std::int64_t w, std::int64_t h) {
  auto program = platform::findProgram(kVirtualDisplayProgram);
  if (!program) return fail("locate Xvfb (apt-get install xvfb)", std::move(program.error()));
  // Without a cookie any local user could connect to the display, read the
  // screen and type into the agent's terminal.
  std::random_device random;
  std::string cookie;
  while (cookie.size() < 16) {
    const unsigned v = random();
    for (int i = 0; i < 4 && cookie.size() < 16; ++i) cookie += static_cast<char>(v >> (8 * i));
  }
  auto cookie_folder = makeCookieFolder(cookie);
  if (!cookie_folder) return std::unexpected(std::move(cookie_folder.error()));
  const std::string authority = (*cookie_folder)->file();
  // -displayfd: the server picks a free display number itself and writes it to
  // its standard output once it accepts connections.
  auto server = platform::Process::start(
      {.program = *program,
       .args = {"-displayfd", "1", "-screen", "0",
                std::to_string(w) + "x" + std::to_string(h) + "x24", "-nolisten", "tcp", "-noreset",
                "-auth", authority},
       .out = platform::Stdio::Collect,
       // Its complaints, a failure to start above all, are the user's to see.
       .err = platform::Stdio::ParentStderrLines,
       // Out of the terminal's process group: Ctrl+C there must not take the
       // display away under the recording; the run ends it itself.
       .new_session = true,
       // Should tapeloom die, its display goes with it.
       .parent_death_signal = SIGTERM});
  if (!server) return fail("start Xvfb", std::move(server.error()));
  // A server that neither names its display nor ends is not waited for
  // forever: ended, it closes the pipe that is being read.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kStartTimeout, [&] { return answered; })) server->kill();
  });
  auto said = server->readOutput();
  {
    std::lock_guard lock(mu);
    answered = true;
  }
  cv.notify_all();
  watchdog.join();
  const std::string number = said ? std::string(text::trimSpace(*said)) : "";
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    server->kill();
    const auto st = server->wait();
    return fail("Xvfb did not start", st ? Error("it named no display") : st.error());
  }
  const std::string name = ":" + number;
  auto display = std::make_unique<Xvfb>(std::move(*server), name, w, h, std::move(*cookie_folder));
  for (const char* var : {"DISPLAY", "XAUTHORITY"}) {
    display->saved_.push_back({var, platform::lookupEnv(var)});
  }
  platform::setEnv("DISPLAY", name);
  platform::setEnv("XAUTHORITY", authority);
  // A connection made to another display before now would be used instead.
  ResetDisplayConnection(true);
  return display;
}

}  // namespace tapeloom::screen
