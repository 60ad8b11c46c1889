// The ranges of a ranged download: which byte ranges to ask for, in order,
// and how far the bytes written from the start reach as ranges arrive in
// any order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rerizad {

// The Range header value for `length` bytes from `first`: "bytes=a-b".
std::string RangeOf(uint64_t first, uint64_t length);

// The total size in a Content-Range value "bytes a-b/total"; nullopt when
// there is none ("*", or no value at all).
std::optional<uint64_t> RangeTotal(const std::string& content_range);

// A Content-Range value "bytes first-last/total" (total "*" when unknown).
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  std::optional<uint64_t> total;
};
// nullopt when the value is missing or not of that form, or last < first.
std::optional<ContentRange> ParseContentRange(const std::string& value);

// The first byte a Range header value "bytes=a-" or "bytes=a-b" asks for;
// nullopt for any other form (a suffix "bytes=-n", several ranges).
std::optional<uint64_t> RangeFirst(const std::string& range);

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

// The ranges of `part_size` bytes (the last one shorter) that cover the
// object from `from` up to `total`.
class RangePlan {
 public:
  RangePlan() = default;
  RangePlan(uint64_t from, uint64_t total, uint64_t part_size)
      : next_(from), total_(total), part_size_(part_size) {}
  bool HasNext() const { return next_ < total_; }
  // The next range to ask for; only while HasNext().
  ByteRange Next();
  uint64_t total() const { return total_; }

 private:
  uint64_t next_ = 0;
  uint64_t total_ = 0;
  uint64_t part_size_ = 1;
};

// The prefix of the object written so far: ranges that arrive past its end
// wait until the ranges before them have come.
class WrittenPrefix {
 public:
  // Bytes from the start that are written.
  uint64_t end() const { return end_; }
  // Bytes written in order at the end of the prefix.
  void Extend(uint64_t n) { end_ += n; }
  // A range written wherever it falls; returns the prefix's new end.
  uint64_t Arrived(ByteRange range);

 private:
  uint64_t end_ = 0;
  std::map<uint64_t, uint64_t> waiting_;  // first -> length, past end_
};

}  // namespace rerizad
