#include "transfer/range_plan.h"

#include <algorithm>

#include "util/text.h"

namespace rerizad {

std::string RangeOf(uint64_t first, uint64_t length) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
}

std::optional<uint64_t> RangeTotal(const std::string& content_range) {
  const size_t slash = content_range.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return ParseDecimal(std::string_view(content_range).substr(slash + 1));
}

ByteRange RangePlan::Next() {
  ByteRange range{next_, std::min(part_size_, total_ - next_)};
  next_ += range.length;
  return range;
}

uint64_t WrittenPrefix::Arrived(ByteRange range) {
  waiting_[range.first] = range.length;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == end_;
       it = waiting_.erase(it))
    end_ += it->second;
  return end_;
}

}  // namespace rerizad
