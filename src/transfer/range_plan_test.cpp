/*
 * Checks the range text functions against tables of good and bad values, then runs the two
 * stateful classes through whole sequences. The plan is drained while a running position is
 * compared with each range, and the prefix is fed ranges with a gap that closes last.
 */
#include "transfer/range_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rerizad {
namespace {

TEST(RangeTotal, Table) {
  struct Case {
    const char* value;
    std::optional<uint64_t> total;
  };
  // The refused values cover an unknown total, nothing after the slash, no slash, trailing text
  // after the number and an empty string.
  const Case cases[] = {
      {"bytes 0-9/100", 100},          {"bytes 0-0/1", 1},           {"bytes 5-9/10", 10},
      {"bytes 0-9/*", std::nullopt},   {"bytes 0-9/", std::nullopt}, {"bytes 0-9", std::nullopt},
      {"bytes 0-9/10x", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RangeTotal(c.value), c.total) << c.value;
}

TEST(ParseContentRange, Table) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t first, last;
    std::optional<uint64_t> total;
  };
  const Case cases[] = {
      {"bytes 0-9/10", true, 0, 9, 10},
      {"bytes 5-5/*", true, 5, 5, std::nullopt},
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes 0-9/9", false, 0, 0, std::nullopt},  // past the end
      {"bytes 9-0/10", false, 0, 0, std::nullopt},
      {"bytes */10", false, 0, 0, std::nullopt},  // the form of a 416
      {"bytes 0-9", false, 0, 0, std::nullopt},
      {"items 0-9/10", false, 0, 0, std::nullopt},
      {"", false, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ContentRange> got = ParseContentRange(c.value);
    // Stops the test on a mismatch, so the fields below are compared only for values that were
    // meant to parse.
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->first, c.first) << c.value;
    EXPECT_EQ(got->last, c.last) << c.value;
    EXPECT_EQ(got->total, c.total) << c.value;
  }
  EXPECT_EQ(RangeFirst("bytes=10-"), 10u);
  EXPECT_EQ(RangeFirst("bytes=10-20"), 10u);
  EXPECT_EQ(RangeFirst("bytes=-20"), std::nullopt);
  EXPECT_EQ(RangeFirst("bytes=0-1,5-6"), std::nullopt);
}

TEST(RangeOf, LastByteIsInclusive) {
  EXPECT_EQ(RangeOf(0, 1), "bytes=0-0");
  EXPECT_EQ(RangeOf(10, 5), "bytes=10-14");
}

// The plan covers every byte from its start to the total once, in order.
TEST(RangePlan, CoversTheRestOnce) {
  struct Case {
    uint64_t from, total, part;
  };
  // In turn: an even split, a short last range of 5, a single range smaller than the part size, a
  // remainder of 2 after four sevens, and a start already at the total, which yields no range.
  const Case cases[] = {{10, 100, 10}, {10, 95, 10}, {3, 4, 10}, {0, 30, 7}, {50, 50, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.total) + " " +
                 std::to_string(c.part));
    RangePlan plan(c.from, c.total, c.part);
    // Where the next range must begin; a gap or an overlap makes r.first differ from it.
    uint64_t at = c.from;
    while (plan.HasNext()) {
      ByteRange r = plan.Next();
      EXPECT_EQ(r.first, at);
      EXPECT_GT(r.length, 0u);
      EXPECT_LE(r.length, c.part);
      at += r.length;
    }
    EXPECT_EQ(at, c.total);
  }
}

// Ranges that arrive out of order join the prefix once the gap before them
// is filled, and not before.
TEST(WrittenPrefix, JoinsRangesInAnyOrder) {
  WrittenPrefix prefix;
  prefix.Extend(10);  // the first range, written in order
  // Bytes 10 to 29 are still missing, so the end stays at 10.
  EXPECT_EQ(prefix.Arrived({30, 10}), 10u);
  EXPECT_EQ(prefix.Arrived({40, 5}), 10u);
  EXPECT_EQ(prefix.Arrived({10, 10}), 20u);
  // Closes the gap: 20 grows to 30, then the waiting 30+10 and 40+5 join in the same call, giving
  // 45.
  EXPECT_EQ(prefix.Arrived({20, 10}), 45u);
  EXPECT_EQ(prefix.end(), 45u);
}

}  // namespace
}  // namespace rerizad
