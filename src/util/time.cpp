/*
 * Converts between text and instants. A Time holds UTC seconds plus the offset it is shown in:
 * parsers subtract the offset after checking the text, and formatters add it back through ToCivil.
 * DaysFromCivil and CivilFromDays do the calendar part of the two directions and must stay exact
 * inverses. Parsers check the shape of the text first, then the ranges, and only then compute.
 */
#include "util/time.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rerizad {

namespace {
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kZeroUnix = -62135596800LL;

// Checks the bounds before reading, so callers may ask about positions past the end and get false.
bool AllDigits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Checks nothing itself: callers must have passed the same range through AllDigits. The ranges
// used here have at most four digits, so int cannot overflow.
int Num(const std::string& s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// m must be 1..12, since it indexes the table. The century rule gives February 1900 28 days and
// February 2000 29.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  // The padding to nine digits keeps the place value: 1 becomes ".000000001", and 482113000
  // becomes ".482113" once the zeros are cut. The cut stops before the dot because nanos is not
  // zero here.
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(const Time& t) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  // Rounds down, where plain division would round toward zero. For local = -1 this gives day -1
  // and rem 86399, which is 1969-12-31 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}
}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, 1 April 31 and 1 January 306. The -3
  // wraps in unsigned arithmetic, but the sum comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01, era 4 and doe 135080 add up to 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // The 146096 makes the division round down for negative days, which keeps doe in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March and 11 is February.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  t.is_zero = false;
  t.unix_seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  // The offset in force at this instant, so daylight saving time is already included.
  t.offset_seconds = static_cast<int32_t>(tmv.tm_gmtoff);
  t.zone = tmv.tm_zone ? tmv.tm_zone : "";
  return t;
}

Time Time::FromUnixUtc(int64_t secs, int32_t nanos) {
  Time t;
  t.unix_seconds = secs;
  t.nanos = nanos;
  // Sets the flag from the value, so that a computed zero point equals a default-constructed one.
  t.is_zero = secs == kZeroUnix && nanos == 0;
  return t;
}

// Two zero points are equal whatever their offsets. Otherwise the same instant with another offset
// is not equal, while the zone's name is not compared.
bool Time::operator==(const Time& o) const {
  if (is_zero || o.is_zero) return is_zero == o.is_zero;
  return unix_seconds == o.unix_seconds && nanos == o.nanos && offset_seconds == o.offset_seconds;
}

std::optional<std::string> FormatRfc3339(const Time& t) {
  // A zero point that was read with an offset keeps its zone; only a
  // default-constructed one lacks its instant.
  if (t.is_zero && t.unix_seconds != kZeroUnix) return std::string("0001-01-01T00:00:00Z");
  Civil c = ToCivil(t);
  // Tests the local year, the one that gets printed, so the offset can move a time in or out of
  // range.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf + Fraction(t.nanos);
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is written separately, so the divisions need a positive number: -23400 gives "-", 6
    // and 30, thus "-06:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

// The size test comes before the first direct index: 20 is the 19 characters up to the seconds and
// at least one for the zone. A second of 60 is refused.
std::optional<Time> ParseRfc3339(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (!AllDigits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !AllDigits(s, 5, 2) || s[7] != '-' ||
      !AllDigits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !AllDigits(s, 11, 2) ||
      s[13] != ':' || !AllDigits(s, 14, 2) || s[16] != ':' || !AllDigits(s, 17, 2))
    return std::nullopt;
  int64_t year = Num(s, 0, 4);
  unsigned month = Num(s, 5, 2);
  unsigned day = Num(s, 8, 2);
  unsigned hour = Num(s, 11, 2);
  unsigned minute = Num(s, 14, 2);
  unsigned second = Num(s, 17, 2);
  // The month is tested first because DaysInMonth indexes a table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are skipped over but not used, so nanos stays below 10^9.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    if (!AllDigits(s, pos + 1, 2) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !AllDigits(s, pos + 4, 2))
      return std::nullopt;
    int hh = Num(s, pos + 1, 2);
    int mm = Num(s, pos + 4, 2);
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t;
  // Subtracting the offset gives UTC: 14:05:09+08:00 is stored as 06:05:09Z.
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400 + static_cast<int64_t>(hour) * 3600 +
                   static_cast<int64_t>(minute) * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  // An offset does not tell the zone's name, so it stays empty and FormatTimeWithZone prints the
  // offset in its place.
  t.zone = offset == 0 ? "UTC" : "";
  t.is_zero = t.unix_seconds == kZeroUnix && nanos == 0;
  return t;
}

std::string FormatTimeWithZone(const Time& t) {
  Time v = t;
  // A default-constructed zero point holds unix_seconds 0 and would print as 1970, so the copy
  // gets the real instant.
  if (v.is_zero && v.unix_seconds != kZeroUnix) {
    v.unix_seconds = kZeroUnix;
    v.nanos = 0;
    v.offset_seconds = 0;
    v.zone = "UTC";
  }
  Civil c = ToCivil(v);
  char buf[96];
  int off = v.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf + Fraction(v.nanos);
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", sign, off / 3600, off % 3600 / 60);
  out += buf;
  if (v.zone.empty()) {
    // Go names an unnamed zone by its offset, e.g. "+0800".
    std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, off % 3600 / 60);
    out += buf;
  } else {
    out += v.zone;
  }
  return out;
}

std::optional<Time> ParseHttpDate(const std::string& s) {
  // "Wed, 01 Mar 2017 06:05:09 GMT"
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // The size is tested first because compare throws when its position is past the end.
  if (s.size() < 5 || s.compare(3, 2, ", ") != 0) return std::nullopt;
  bool day_name = false;
  for (const char* name : kDays)
    if (s.compare(0, 3, name) == 0) day_name = true;
  if (!day_name) return std::nullopt;
  std::string r = s.substr(5);
  // The exact length makes the fixed positions below valid. The day name only has to be a known
  // one; it is not compared with the date.
  if (r.size() != 24 || !AllDigits(r, 0, 2) || r[2] != ' ' || r[6] != ' ' || !AllDigits(r, 7, 4) ||
      r[11] != ' ' || !AllDigits(r, 12, 2) || r[14] != ':' || !AllDigits(r, 15, 2) ||
      r[17] != ':' || !AllDigits(r, 18, 2) || r.compare(20, 4, " GMT") != 0)
    return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (r.compare(3, 3, kMonths[i]) == 0) month = i + 1;
  if (month == 0) return std::nullopt;
  int64_t year = Num(r, 7, 4);
  unsigned day = Num(r, 0, 2);
  int hour = Num(r, 12, 2);
  int minute = Num(r, 15, 2);
  int second = Num(r, 18, 2);
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + static_cast<int64_t>(hour) * 3600 +
                 static_cast<int64_t>(minute) * 60 + second;
  return Time::FromUnixUtc(secs);
}

// unix_seconds is already UTC, so clearing the offset keeps the instant and changes only how it is
// shown.
std::optional<Time> ParseIso8601(const std::string& s) {
  auto t = ParseRfc3339(s);
  if (!t) return std::nullopt;
  if (t->offset_seconds != 0) {
    // S3 always answers in UTC; normalise any other offset to UTC.
    t->offset_seconds = 0;
  }
  t->zone = "UTC";
  return t;
}

}  // namespace rerizad
