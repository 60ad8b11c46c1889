/*
 * Checks the part size arithmetic and the two decisions to move an object in parts, without any
 * transfer. Tables pin exact results on both sides of the limits, where an off-by-one would show.
 * A sweep over sizes and choices then checks the properties that must hold for each pair, counting
 * parts with its own helper rather than trusting the function under test.
 */
#include "transfer/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace rerizad {
namespace {

constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kTiB = 1024 * kGiB;

// Rounds up, since a short last part still counts as one; size 0 gives 0 parts. `part` must not be
// zero.
uint64_t PartsOf(uint64_t size, uint64_t part) { return (size + part - 1) / part; }

TEST(PartSizeFor, Table) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t chosen;
    uint64_t part;  // expected
  };
  // A choice is kept exactly unless it is under the minimum or gives too many parts. For 1 TiB,
  // 104 MiB would take 10083 parts, so 105 MiB is expected.
  const Case cases[] = {
      {"the default for a small object", 1 * kMiB, kDefaultPartSize, 16 * kMiB},
      {"the default for an empty object", 0, kDefaultPartSize, 16 * kMiB},
      {"the default for 1 GiB", kGiB, kDefaultPartSize, 16 * kMiB},
      {"a chosen size is kept", 3 * kGiB, 64 * kMiB, 64 * kMiB},
      {"a chosen size that is not whole MiB is kept", 3 * kGiB, 7 * kMiB + 3, 7 * kMiB + 3},
      {"under the minimum: raised to 5 MiB", 100 * kMiB, 1 * kMiB, 5 * kMiB},
      {"zero: raised to 5 MiB", 100 * kMiB, 0, 5 * kMiB},
      {"just under the minimum", 100 * kMiB, 5 * kMiB - 1, 5 * kMiB},
      // 10000 parts of 5 MiB hold 48.8 GiB.
      {"5 GiB + 1 fits 10000 parts of 5 MiB", 5 * kGiB + 1, 5 * kMiB, 5 * kMiB},
      {"5 GiB + 1 with the default", 5 * kGiB + 1, kDefaultPartSize, 16 * kMiB},
      {"exactly 10000 parts of 16 MiB", 10000 * 16 * kMiB, kDefaultPartSize, 16 * kMiB},
      {"one byte more than 10000 parts of 16 MiB", 10000 * 16 * kMiB + 1, kDefaultPartSize,
       17 * kMiB},
      // 200 GiB / 10000 = 20.48 MiB.
      {"200 GiB with the default", 200 * kGiB, kDefaultPartSize, 21 * kMiB},
      {"200 GiB with the minimum", 200 * kGiB, 5 * kMiB, 21 * kMiB},
      {"200 GiB with a larger choice", 200 * kGiB, 32 * kMiB, 32 * kMiB},
      // 1 TiB / 10000 = 104.86 MiB.
      {"1 TiB with the default", kTiB, kDefaultPartSize, 105 * kMiB},
      {"1 TiB with a choice just too small", kTiB, 104 * kMiB, 105 * kMiB},
      // 5 TiB / 10000 = 524.29 MiB.
      {"5 TiB", 5 * kTiB, kDefaultPartSize, 525 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartSizeFor(c.size, c.chosen), c.part);
  }
}

// Over many sizes and choices: never under the choice or the minimum, never
// more than 10000 parts, and when raised a whole MiB no larger than needed.
TEST(PartSizeFor, WithinTheLimits) {
  // The sizes sit around the points where the part size changes: 48 and 49 GiB lie on either side
  // of the 48.8 GiB that 10000 minimum parts hold, and 156 GiB + 256 MiB is exactly 10000 parts of
  // 16 MiB.
  const uint64_t sizes[] = {0,
                            1,
                            kMinPartSize,
                            5 * kGiB,
                            5 * kGiB + 1,
                            48 * kGiB,
                            49 * kGiB,
                            10000 * 5 * kMiB + 1,
                            156 * kGiB + 256 * kMiB,
                            200 * kGiB,
                            kTiB - 1,
                            kTiB,
                            kTiB + 12345,
                            3 * kTiB + 7,
                            5 * kTiB};
  // Two choices fall below the minimum, and 5 MiB + 1 is not a whole MiB.
  const uint64_t chosen[] = {0, kMiB, kMinPartSize, 5 * kMiB + 1, kDefaultPartSize, 100 * kMiB};
  for (uint64_t size : sizes) {
    for (uint64_t choice : chosen) {
      SCOPED_TRACE("size " + std::to_string(size) + ", chosen " + std::to_string(choice));
      const uint64_t part = PartSizeFor(size, choice);
      // Worked out here without AtLeastMinPart, so that a mistake there can't hide itself.
      const uint64_t floor = choice < kMinPartSize ? kMinPartSize : choice;
      EXPECT_GE(part, floor);
      EXPECT_LE(PartsOf(size, part), static_cast<uint64_t>(kMaxParts));
      // Only a raised size must be whole MiB; a kept choice such as 5 MiB + 1 need not be.
      if (part != floor) {
        EXPECT_EQ(part % kMiB, 0u);
        // One MiB less must break the limit, which proves the raise is the smallest possible: 200
        // GiB gets 21 MiB, as 20 MiB would take 10240 parts. A raised part is above 5 MiB, so the
        // subtraction can't reach zero.
        EXPECT_GT(PartsOf(size, part - kMiB), static_cast<uint64_t>(kMaxParts));
      }
    }
  }
}

// The two limits differ at their edge: exactly 64 MiB goes in parts when there are several jobs,
// while exactly 5 GiB with one job still goes whole.
TEST(UploadsInParts, Table) {
  struct Case {
    uint64_t size;
    int jobs;
    bool parts;  // expected
  };
  const Case cases[] = {
      {0, 1, false},
      {64 * kMiB - 1, 1, false},
      {64 * kMiB, 1, false},
      {kMaxSinglePut - 1, 1, false},
      {kMaxSinglePut, 1, false},
      {kMaxSinglePut + 1, 1, true},
      {kTiB, 1, true},
      {0, 2, false},
      {64 * kMiB - 1, 2, false},
      {64 * kMiB, 2, true},
      {64 * kMiB + 1, 2, true},
      {kMaxSinglePut, 2, true},
      {kMaxSinglePut + 1, 2, true},
      {64 * kMiB - 1, 8, false},
      {64 * kMiB, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", jobs " + std::to_string(c.jobs));
    TransferOptions options;
    options.jobs = c.jobs;
    EXPECT_EQ(UploadsInParts(c.size, options), c.parts);
    // The part size plays no part in the choice.
    options.part_size = 100 * kMiB;
    EXPECT_EQ(UploadsInParts(c.size, options), c.parts);
  }
}

// Both limits are exclusive here: a copy exactly as large as the part size, or as the 5 GiB limit,
// stays whole.
TEST(CopiesInParts, Table) {
  struct Case {
    uint64_t size;
    bool asked;     // copy_in_parts
    uint64_t part;  // part size
    bool parts;     // expected
  };
  const Case cases[] = {
      {0, false, kDefaultPartSize, false},
      {kMaxSinglePut, false, kDefaultPartSize, false},
      {kMaxSinglePut + 1, false, kDefaultPartSize, true},
      {kMaxSinglePut + 1, false, kMaxPartSize, true},
      {kDefaultPartSize, true, kDefaultPartSize, false},
      {kDefaultPartSize + 1, true, kDefaultPartSize, true},
      {kMaxSinglePut, true, kMaxPartSize, false},
      // A part size under the service's minimum counts as the minimum.
      {kMinPartSize, true, kMiB, false},
      {kMinPartSize + 1, true, kMiB, true},
  };
  for (const Case& c : cases) {
    TransferOptions options;
    options.copy_in_parts = c.asked;
    options.part_size = c.part;
    // Unlike for uploads, the number of jobs must not change the answer for a copy.
    for (int jobs : {1, 16}) {
      options.jobs = jobs;
      EXPECT_EQ(CopiesInParts(c.size, options), c.parts)
          << c.size << " bytes, asked " << c.asked << ", part " << c.part << ", jobs " << jobs;
    }
  }
}

}  // namespace
}  // namespace rerizad
