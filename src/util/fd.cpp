#include "util/fd.h"

#include <cerrno>

namespace rerizad {

Error WriteAllFd(int fd, const char* data, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("write", name, errno);
    }
    data += static_cast<size_t>(w);
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

}  // namespace rerizad
