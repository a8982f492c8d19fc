#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/platform/fs.h"

// Helpers shared by the fuzz targets.
namespace tapeloom::fuzz {

// A broken property is a finding like a crash: libFuzzer keeps the input that
// broke it, and the message says which property it was.
inline void check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// A folder of this process's own for the targets that need a real file. It is
// on tmpfs where there is one: the trust update syncs every file it writes,
// which on a disk would cost more than the rest of an input.
class ScratchDir {
 public:
  ScratchDir() {
    const std::string base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : platform::tempDir();
    path_ = platform::pathJoin({base, "tapeloom-fuzz-" + std::to_string(::getpid())});
    check(platform::makeDirs(path_).has_value(), "the scratch folder is made");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string operator/(std::string_view name) const { return platform::pathJoin({path_, name}); }

 private:
  std::string path_;
};

}  // namespace tapeloom::fuzz
