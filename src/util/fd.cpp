/*
 * Loops over write and pwrite until the whole buffer is out, and turns a failure other than an
 * interrupting signal into an error value.
 */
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

Error WriteAllFdAt(int fd, uint64_t offset, const char* data, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("write", name, errno);
    }
    data += static_cast<size_t>(w);
    n -= static_cast<size_t>(w);
    // After 3 of 10 bytes are written at offset 100, the next call puts the remaining 7 at 103.
    offset += static_cast<uint64_t>(w);
  }
  return nullptr;
}

}  // namespace rerizad
