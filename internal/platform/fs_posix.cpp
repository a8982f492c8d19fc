#include <fcntl.h>
#include <unistd.h>

#include "internal/platform/fs.h"
#include "internal/platform/posix.h"

namespace tapeloom::platform {

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::lastError());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error err = posix::lastError();
      ::close(fd);
      return std::unexpected(err);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tapeloom::platform
