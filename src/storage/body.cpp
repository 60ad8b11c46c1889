#include "storage/body.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rerizad::storage {

Result<size_t> StringBody::Read(char* buf, size_t n) {
  size_t left = data_.size() - pos_;
  if (n > left) n = left;
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FileRangeBody::Read(char* buf, size_t n) {
  if (pos_ >= length_) return static_cast<size_t>(0);
  if (n > length_ - pos_) n = static_cast<size_t>(length_ - pos_);
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset_ + pos_));
    if (got >= 0) {
      pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    return NewSystemError("read", name_, errno);
  }
}

}  // namespace rerizad::storage
