// Request and reply bodies as streams, so that no body is held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace rerizad::storage {

// A readable, seekable request body. The client reads it once to hash it,
// rewinds, reads it again to send it, and rewinds again before a retry.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes; 0 at the end. Errors are returned as the Result's error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Back to the first byte.
  virtual Error Rewind() = 0;
  // Total size in bytes, measured from the stream.
  virtual Result<uint64_t> Size() = 0;
};

// A source read from a position of its own, which Rewind sets back to the
// first byte; the bodies below are of this kind.
class PositionedBody : public BodySource {
 public:
  Error Rewind() override {
    pos_ = 0;
    return nullptr;
  }

 protected:
  uint64_t pos_ = 0;  // the next byte Read gives
};

// A body held in memory (the `content` text of object put, XML documents).
class StringBody : public PositionedBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<uint64_t> Size() override { return static_cast<uint64_t>(data_.size()); }

 private:
  std::string data_;
};

// A body held in memory in fixed-size chunks, filled by appending (a part
// of standard input): memory grows with the bytes appended, a chunk at a
// time, never ahead of them.
class ChunkedBody : public PositionedBody {
 public:
  static constexpr size_t kDefaultChunk = size_t{1} << 20;

  explicit ChunkedBody(size_t chunk_size = kDefaultChunk) : chunk_size_(chunk_size) {}

  // Room for up to `max` (> 0) more bytes: the free tail of the last chunk,
  // or a new chunk when that one is full. Fill a prefix and Commit it.
  std::span<char> Space(size_t max);
  // The first `n` bytes of the last Space were filled.
  void Commit(size_t n) { size_ += n; }
  uint64_t size() const { return size_; }
  // Bytes allocated: under size() plus one chunk.
  uint64_t capacity() const { return static_cast<uint64_t>(chunks_.size()) * chunk_size_; }

  Result<size_t> Read(char* buf, size_t n) override;
  Result<uint64_t> Size() override { return size_; }

 private:
  size_t chunk_size_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  uint64_t size_ = 0;
};

// A slice of an open file descriptor (not owned): `length` bytes from
// `offset`, read with pread, so that slices of one file can be sent at once.
class FileRangeBody : public PositionedBody {
 public:
  FileRangeBody(int fd, uint64_t offset, uint64_t length, std::string name)
      : fd_(fd), offset_(offset), length_(length), name_(std::move(name)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<uint64_t> Size() override { return length_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
  std::string name_;
};

// Receives a reply body chunk by chunk. Returning an error aborts the transfer.
using BodySink = std::function<Error(const char* data, size_t n)>;

}  // namespace rerizad::storage
