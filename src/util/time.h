// Points in time with the zone they were read or made in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rerizad {

struct Time {
  int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC
  std::string zone = "UTC";    // abbreviation, e.g. "UTC", "CST"
  bool is_zero = true;         // the zero point 0001-01-01T00:00:00Z

  static Time Zero() { return Time{}; }
  static Time Now();  // local time with the local zone
  static Time FromUnixUtc(int64_t secs, int32_t nanos = 0);
  bool operator==(const Time& o) const;
};

// RFC 3339 with the fraction's trailing zeros dropped; "Z" for UTC.
// Fails (nullopt) for years outside 0..9999.
std::optional<std::string> FormatRfc3339(const Time& t);
std::optional<Time> ParseRfc3339(const std::string& s);

// "2017-03-01 06:05:09 +0000 UTC", the fraction only when not zero.
std::string FormatTimeWithZone(const Time& t);

// HTTP date (RFC 1123, "Wed, 01 Mar 2017 06:05:09 GMT") and ISO 8601 as
// used in S3 XML ("2017-03-01T06:05:09.000Z"); both give UTC times.
std::optional<Time> ParseHttpDate(const std::string& s);
std::optional<Time> ParseIso8601(const std::string& s);

// Civil date helpers (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace rerizad
