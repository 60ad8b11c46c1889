// An owned file descriptor, closed when dropped.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace rerizad {

// Writes all `n` bytes to `fd`, resuming after short writes and signals; a
// failure names `name` (the file as the user knows it).
Error WriteAllFd(int fd, const char* data, size_t n, const std::string& name);
// The same at a file offset (pwrite); the file position does not move.
Error WriteAllFdAt(int fd, uint64_t offset, const char* data, size_t n, const std::string& name);

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace rerizad
