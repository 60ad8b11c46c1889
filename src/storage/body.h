// Request and reply bodies as streams, so that no body is held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

// A body held in memory (the `content` text of object put, XML documents).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Rewind() override {
    pos_ = 0;
    return nullptr;
  }
  Result<uint64_t> Size() override { return static_cast<uint64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A slice of an open file descriptor (not owned): `length` bytes from
// `offset`, read with pread, so that slices of one file can be sent at once.
class FileRangeBody : public BodySource {
 public:
  FileRangeBody(int fd, uint64_t offset, uint64_t length, std::string name)
      : fd_(fd), offset_(offset), length_(length), name_(std::move(name)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Rewind() override {
    pos_ = 0;
    return nullptr;
  }
  Result<uint64_t> Size() override { return length_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
  std::string name_;
  uint64_t pos_ = 0;
};

// Receives a reply body chunk by chunk. Returning an error aborts the transfer.
using BodySink = std::function<Error(const char* data, size_t n)>;

}  // namespace rerizad::storage
