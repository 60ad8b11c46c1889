// The reply of the usage-statistics read: four optional series of daily
// figures, decoded from the service's XML and printed as indented JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/xml.h"
#include "util/error.h"

namespace rerizad {

// One Item of a series; every field may be missing from the reply.
struct StatsData {
  std::optional<int64_t> Date;
  std::optional<int64_t> Size;
  std::optional<int64_t> Days;       // element AddtionalDays
  std::optional<std::string> Error;  // element Error
};

struct StatsResult {
  // A series is absent when its element is missing or holds no Item.
  std::optional<std::vector<StatsData>> Storage;
  std::optional<std::vector<StatsData>> Usage;
  std::optional<std::vector<StatsData>> Addition;
  std::optional<std::vector<StatsData>> Egress;

  // Two-blank indented JSON without a trailing line break: keys storage,
  // usage, addition, egress (null when absent); each item has date and size
  // (null when absent), then days and error_message only when present.
  std::string String() const;
};

// Decodes the parsed reply into `out`; the root's name is not looked at. A
// reply that is not well-formed XML (cut off, empty, an HTML page) fails
// with the parser's fault and leaves `out` untouched; a number element whose
// text is not a decimal 64-bit integer fails with the parse error (fields
// decoded before it stay set).
rerizad::Error DecodeStatsResult(const storage::XmlParseResult& reply, StatsResult* out);

}  // namespace rerizad
