#include "storage/body.h"

#include <sys/stat.h>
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

FileBody::FileBody(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  start_ = pos < 0 ? 0 : pos;
}

Result<size_t> FileBody::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return NewSystemError("read", name_, errno);
  }
}

Error FileBody::Rewind() {
  if (::lseek(fd_, start_, SEEK_SET) < 0) return NewSystemError("seek", name_, errno);
  return nullptr;
}

Result<uint64_t> FileBody::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return NewSystemError("stat", name_, errno);
  if (!S_ISREG(st.st_mode)) return NewError("stat " + name_ + ": not a regular file");
  return static_cast<uint64_t>(st.st_size - start_);
}

}  // namespace rerizad::storage

namespace rerizad::storage {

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
