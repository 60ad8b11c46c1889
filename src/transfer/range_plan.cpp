/*
 * Turns byte positions into HTTP range text and back, and does the arithmetic for splitting an
 * object and tracking what has landed. RangePlan hands out consecutive ranges, and WrittenPrefix
 * accepts ranges in whatever order they finish; the two share no state. Text that does not parse
 * gives nullopt.
 */
#include "transfer/range_plan.h"

#include <algorithm>

#include "util/text.h"

namespace rerizad {

std::string RangeOf(uint64_t first, uint64_t length) {
  // `length` must be at least 1, because the last byte is inclusive.
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
}

std::optional<uint64_t> RangeTotal(const std::string& content_range) {
  const size_t slash = content_range.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return ParseDecimal(std::string_view(content_range).substr(slash + 1));
}

std::optional<ContentRange> ParseContentRange(const std::string& value) {
  const std::string_view v(value);
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  const size_t dash = v.find('-', 6);
  const size_t slash = v.find('/', 6);
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
    return std::nullopt;
  std::optional<uint64_t> first = ParseDecimal(v.substr(6, dash - 6));
  std::optional<uint64_t> last = ParseDecimal(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    range.total = ParseDecimal(total);
    // `last` is inclusive, so the total must exceed it: 0-9/10 passes, 0-9/9 does not.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::optional<uint64_t> RangeFirst(const std::string& range) {
  const std::string_view v(range);
  if (v.rfind("bytes=", 0) != 0 || v.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = v.find('-', 6);
  if (dash == std::string_view::npos || dash == 6) return std::nullopt;
  return ParseDecimal(v.substr(6, dash - 6));
}

ByteRange RangePlan::Next() {
  // Past the total this subtraction would wrap, hence the HasNext() precondition. From 90 of 95
  // with parts of 10, the length is 5.
  ByteRange range{next_, std::min(part_size_, total_ - next_)};
  next_ += range.length;
  return range;
}

uint64_t WrittenPrefix::Arrived(ByteRange range) {
  // The map is sorted by first byte, so one walk from its start finds all that joins. A range
  // joins only if it starts exactly at end_.
  waiting_[range.first] = range.length;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == end_;
       it = waiting_.erase(it))
    end_ += it->second;
  return end_;
}

}  // namespace rerizad
