/*
 * Reads a body from a string, a list of equal chunks or a slice of an open file. Read copies from
 * pos_ and moves it by what it gave, so a body can be hashed, rewound and sent. Space only hands
 * out room; the bytes count once Commit adds them to size_.
 */
#include "storage/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

std::span<char> ChunkedBody::Space(size_t max) {
  // With chunks of 4 and size 8, used is 0: two chunks are full and a third is added. If nothing
  // is then committed, 3 * 4 is not 8, so it is handed out again.
  size_t used = static_cast<size_t>(size_ % chunk_size_);
  if (used == 0 && chunks_.size() * chunk_size_ == size_) {
    // Every chunk is full (or there is none yet).
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
  }
  char* tail = chunks_.back().get() + used;
  return {tail, std::min(max, chunk_size_ - used)};
}

Result<size_t> ChunkedBody::Read(char* buf, size_t n) {
  size_t done = 0;
  while (done < n && pos_ < size_) {
    const size_t index = static_cast<size_t>(pos_ / chunk_size_);
    const size_t offset = static_cast<size_t>(pos_ % chunk_size_);
    size_t take = std::min(n - done, chunk_size_ - offset);
    take = static_cast<size_t>(std::min<uint64_t>(take, size_ - pos_));
    std::memcpy(buf + done, chunks_[index].get() + offset, take);
    done += take;
    pos_ += take;
  }
  return done;
}

Result<size_t> FileRangeBody::Read(char* buf, size_t n) {
  // Keeps the unsigned length_ - pos_ below from wrapping.
  if (pos_ >= length_) return static_cast<size_t>(0);
  if (n > length_ - pos_) n = static_cast<size_t>(length_ - pos_);
  if (pos_ == 0) {
    // Each pass (the digest's, then the send's) reads the slice from its
    // start to its end: the kernel may read ahead further.
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset_), static_cast<off_t>(length_),
                          POSIX_FADV_SEQUENTIAL);
  }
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
