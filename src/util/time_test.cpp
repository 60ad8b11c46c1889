/*
 * Exercises the time parsers and formatters with tables of texts, and the calendar functions with
 * known dates and a sweep over many days. Many rows write one instant in different ways, so that a
 * mistake in handling the offset or the fraction shows up as a wrong number of seconds or
 * nanoseconds. The zero point gets a test of its own because it can be stored in two ways.
 */
#include "util/time.h"

#include <gtest/gtest.h>

namespace rerizad {
namespace {

// The same instant serves rows in several zones: 14:05:09 at +08:00, and 23:35:09 at -06:30 on the
// day before.
constexpr int64_t k20170301T060509Z = 1488348309;

TEST(Rfc3339, RoundTrips) {
  struct Case {
    const char* in;
    const char* out;  // as formatted again
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  // In the row for 1969, a quarter of a second before the epoch is stored as -1 second plus
  // 750000000 nanoseconds, because nanos counts forward from the second even for negative times.
  const Case cases[] = {
      {"2017-03-01T06:05:09Z", "2017-03-01T06:05:09Z", k20170301T060509Z, 0, 0},
      {"2017-03-01T14:05:09.482113+08:00", "2017-03-01T14:05:09.482113+08:00", k20170301T060509Z,
       482113000, 8 * 3600},
      {"2017-02-28T23:35:09.5-06:30", "2017-02-28T23:35:09.5-06:30", k20170301T060509Z, 500000000,
       -(6 * 3600 + 1800)},
      {"2017-03-01T06:05:09.100000000Z", "2017-03-01T06:05:09.1Z", k20170301T060509Z, 100000000, 0},
      {"2017-03-01T06:05:09.000Z", "2017-03-01T06:05:09Z", k20170301T060509Z, 0, 0},
      {"2017-03-01T06:05:09.000000001Z", "2017-03-01T06:05:09.000000001Z", k20170301T060509Z, 1, 0},
      // digits past the ninth are cut, not rounded
      {"2017-03-01T06:05:09.1234567899Z", "2017-03-01T06:05:09.123456789Z", k20170301T060509Z,
       123456789, 0},
      {"2017-03-01T06:05:09+00:00", "2017-03-01T06:05:09Z", k20170301T060509Z, 0, 0},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z", -1, 750000000, 0},
      {"2016-02-29T12:00:00+14:00", "2016-02-29T12:00:00+14:00", 1456696800, 0, 14 * 3600},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const Case& tc : cases) {
    // Adds the input to failure messages, as the checks below do not print it.
    SCOPED_TRACE(tc.in);
    std::optional<Time> t = ParseRfc3339(tc.in);
    // Must stop the test here, since the lines below read the value; the remaining rows are then
    // not run.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix_seconds, tc.unix_seconds);
    EXPECT_EQ(t->nanos, tc.nanos);
    EXPECT_EQ(t->offset_seconds, tc.offset);
    EXPECT_FALSE(t->is_zero);
    EXPECT_EQ(FormatRfc3339(*t), std::optional<std::string>(tc.out));
  }
}

// Most rows are a valid text with one thing changed, so a row that gets accepted points at the
// check that let it through. The last rows make sure that text around a valid time is refused too.
TEST(Rfc3339, RejectsMalformedTexts) {
  const char* cases[] = {
      "",
      "2017-03-01",
      "2017-03-01T06:05:09",   // no zone
      "2017-03-01 06:05:09Z",  // blank for T
      "2017-3-01T06:05:09Z",
      "2017-03-01T6:05:09Z",
      "2017-02-29T06:05:09Z",  // not a leap year
      "2017-04-31T06:05:09Z",
      "2017-13-01T06:05:09Z",
      "2017-00-01T06:05:09Z",
      "2017-03-01T24:00:00Z",
      "2017-03-01T06:60:09Z",
      "2017-03-01T06:05:60Z",
      "2017-03-01T06:05:09.Z",  // dot without digits
      "2017-03-01T06:05:09+0800",
      "2017-03-01T06:05:09+08",
      "2017-03-01T06:05:09+24:00",
      "2017-03-01T06:05:09+08:60",
      "2017-03-01T06:05:09Zjunk",
      "2017-03-01T06:05:09+08:00 ",
      "\"2017-03-01T06:05:09Z\"",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseRfc3339(text).has_value()) << text;
}

TEST(Rfc3339, ZeroPoint) {
  // Time{} has unix_seconds 0 with is_zero set, so this takes the branch that returns the fixed
  // text instead of computing a date.
  EXPECT_EQ(FormatRfc3339(Time{}), std::optional<std::string>("0001-01-01T00:00:00Z"));
  EXPECT_TRUE(Time::Zero().is_zero);

  std::optional<Time> utc = ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(utc.has_value());
  EXPECT_TRUE(utc->is_zero);
  // The stored seconds differ, 0 against -62135596800; they are equal because the comparison looks
  // at is_zero first.
  EXPECT_TRUE(*utc == Time{});

  // The zero instant read with an offset is still the zero point, and is
  // written back in the zone it was read in.
  std::optional<Time> east = ParseRfc3339("0001-01-01T08:00:00+08:00");
  ASSERT_TRUE(east.has_value());
  EXPECT_TRUE(east->is_zero);
  EXPECT_EQ(FormatRfc3339(*east), std::optional<std::string>("0001-01-01T08:00:00+08:00"));

  // The seconds are those of the zero point, so only the nanoseconds keep is_zero from being set.
  std::optional<Time> later = ParseRfc3339("0001-01-01T00:00:00.5Z");
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->is_zero);

  // The number is written out because the constant in time.cpp sits in an unnamed namespace and
  // cannot be used here.
  EXPECT_TRUE(Time::FromUnixUtc(-62135596800LL).is_zero);
  EXPECT_FALSE(Time::FromUnixUtc(0).is_zero);
}

TEST(Rfc3339, YearsOutsideRangeCannotBeFormatted) {
  // The first second of year 10000, one past the largest time that can be written in UTC.
  EXPECT_FALSE(FormatRfc3339(Time::FromUnixUtc(DaysFromCivil(10000, 1, 1) * 86400)).has_value());
  Time before_year_0 = Time::FromUnixUtc(DaysFromCivil(0, 1, 1) * 86400);
  EXPECT_EQ(FormatRfc3339(before_year_0), std::optional<std::string>("0000-01-01T00:00:00Z"));
  // The instant stays the same, but one minute west its local time is 23:59 on the last day of
  // year -1. This shows that the range check uses the local year.
  before_year_0.offset_seconds = -60;
  EXPECT_FALSE(FormatRfc3339(before_year_0).has_value());
}

// Depends on the clock and zone of the machine. The round trip needs a local offset of whole
// minutes, since the text carries no seconds of offset.
TEST(Rfc3339, NowFormatsInLocalZone) {
  const Time now = Time::Now();
  EXPECT_FALSE(now.is_zero);
  std::optional<std::string> text = FormatRfc3339(now);
  ASSERT_TRUE(text.has_value());
  std::optional<Time> back = ParseRfc3339(*text);
  ASSERT_TRUE(back.has_value());
  // Works although the zone's name is lost in the text, because the comparison ignores names. The
  // nanoseconds survive since up to nine digits are written.
  EXPECT_TRUE(*back == now) << *text;
}

TEST(FormatTimeWithZone, Forms) {
  Time half = Time::FromUnixUtc(k20170301T060509Z, 500000000);
  struct Case {
    Time t;
    const char* out;
  };
  // The rows read with an offset have no zone name, so the offset appears twice, the second time
  // in place of the name.
  const Case cases[] = {
      {Time::FromUnixUtc(k20170301T060509Z), "2017-03-01 06:05:09 +0000 UTC"},
      {half, "2017-03-01 06:05:09.5 +0000 UTC"},
      {*ParseRfc3339("2017-03-01T14:05:09+08:00"), "2017-03-01 14:05:09 +0800 +0800"},
      {*ParseRfc3339("2017-02-28T23:35:09.25-06:30"), "2017-02-28 23:35:09.25 -0630 -0630"},
      {Time{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatTimeWithZone(tc.t), tc.out);

  // Parsing cannot supply a name, so it is set by hand to reach the branch that prints one.
  Time named = *ParseRfc3339("2017-03-01T14:05:09+08:00");
  named.zone = "CST";
  EXPECT_EQ(FormatTimeWithZone(named), "2017-03-01 14:05:09 +0800 CST");
}

TEST(ParseHttpDate, AcceptsRfc1123) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
  };
  // The last row is the final second of a leap day, which fails if February is given 28 days in
  // 2016.
  const Case cases[] = {
      {"Wed, 01 Mar 2017 06:05:09 GMT", k20170301T060509Z},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 29 Feb 2016 23:59:59 GMT", 1456790399},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::optional<Time> t = ParseHttpDate(tc.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix_seconds, tc.unix_seconds);
    EXPECT_EQ(t->offset_seconds, 0);
    EXPECT_EQ(t->zone, "UTC");
  }
}

// Covers the three stages of the parser: the day name, the fixed layout, then the ranges. The
// one-digit day and the trailing blank fail on the length alone, while "UTC" has the right length
// and fails on the comparison with " GMT".
TEST(ParseHttpDate, RejectsMalformedDates) {
  const char* cases[] = {
      "",
      "01 Mar 2017 06:05:09 GMT",       // no day name
      "Xyz, 01 Mar 2017 06:05:09 GMT",  // unknown day name
      "Wed, 01 Foo 2017 06:05:09 GMT",
      "Wed, 29 Feb 2017 06:05:09 GMT",
      "Wed, 00 Mar 2017 06:05:09 GMT",
      "Wed, 01 Mar 2017 24:05:09 GMT",
      "Wed, 01 Mar 2017 06:60:09 GMT",
      "Wed, 01 Mar 2017 06:05:60 GMT",
      "Wed, 01 Mar 2017 06:05:09 UTC",
      "Wed, 01 Mar 2017 06:05:09 +0000",
      "Wed, 1 Mar 2017 06:05:09 GMT",
      "Wed, 01 Mar 2017 06:05:09 GMT ",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
}

TEST(ParseIso8601, GivesUtc) {
  std::optional<Time> t = ParseIso8601("2017-03-01T06:05:09.000Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds, k20170301T060509Z);
  EXPECT_EQ(t->zone, "UTC");
  // Same instant, written at +08:00: the seconds must not change, and formatting must give "Z" and
  // 06:05:09 instead of the time as it was read.
  std::optional<Time> shifted = ParseIso8601("2017-03-01T14:05:09+08:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->unix_seconds, k20170301T060509Z);
  EXPECT_EQ(FormatRfc3339(*shifted), std::optional<std::string>("2017-03-01T06:05:09Z"));
  EXPECT_FALSE(ParseIso8601("2017-03-01").has_value());
}

TEST(CivilDays, KnownDatesAndRoundTrip) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // The first day of a 400-year era: 5 * 146097 - 719468 = 11017.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  // Times 86400 this is -62135596800, the zero point's seconds.
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
  // Runs from before year 0 to past year 10000, so the rounding for negative eras is used as well.
  // The step of 97 days keeps the loop short and still lands on varied days and months.
  for (int64_t z = -800000; z <= 3000000; z += 97) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(z, &y, &m, &d);
    ASSERT_EQ(DaysFromCivil(y, m, d), z) << y << "-" << m << "-" << d;
    ASSERT_GE(m, 1u);
    ASSERT_LE(m, 12u);
    ASSERT_GE(d, 1u);
    ASSERT_LE(d, 31u);
  }
}

}  // namespace
}  // namespace rerizad
