#include "transfer/again.h"

#include <gtest/gtest.h>

#include "storage/deadlines.h"

namespace rerizad {
namespace {

TEST(DecideAgain, TakesUpTheFaultsOfTheLinkAndOfABusyService) {
  struct Case {
    const char* code;
    int status;
    bool local;
    bool again;
  };
  const Case cases[] = {
      {"RequestError", 0, false, true},           // cut, reset, timeout
      {"RequestError", 206, false, true},         // cut inside a body
      {"SlowDown", 503, false, true},             // throttled
      {"InternalError", 500, false, true},        // server error
      {"", 502, false, true},                     // a gateway without a document
      {"PreconditionFailed", 412, false, false},  // the object changed
      {"NoSuchKey", 404, false, false},
      {"AccessDenied", 403, false, false},
      {"RequestError", 0, true, false},  // our write failed: the same again
  };
  for (const Case& c : cases) {
    FailedAttempt attempt;
    attempt.code = c.code;
    attempt.status = c.status;
    attempt.local = c.local;
    EXPECT_EQ(DecideAgain(attempt).again, c.again) << c.code << " " << c.status;
  }
}

TEST(DecideAgain, ADeadLinkFailsAfterABoundedNumberOfTriesThatBringNothing) {
  FailedAttempt attempt;
  attempt.code = "RequestError";
  int tries = 0;
  int last_delay = -1;
  Again next;
  do {
    next = DecideAgain(attempt);
    attempt.tries_without_progress = next.tries_without_progress;
    if (next.again) {
      EXPECT_GT(next.delay_ms, last_delay);  // each pause is longer
      last_delay = next.delay_ms;
      ++tries;
    }
  } while (next.again && tries < 100);
  EXPECT_EQ(tries, kMaxTriesWithoutProgress - 1);
  EXPECT_LE(last_delay, 4000);
}

TEST(DecideAgain, RealProgressStartsTheCountAfresh) {
  FailedAttempt attempt;
  attempt.code = "RequestError";
  attempt.tries_without_progress = kMaxTriesWithoutProgress - 1;
  attempt.new_bytes = storage::kMinWindowBytes;
  const Again next = DecideAgain(attempt);
  EXPECT_TRUE(next.again);
  EXPECT_EQ(next.delay_ms, 0);
  EXPECT_EQ(next.tries_without_progress, 0);
  // A few bytes before each fault (a drip cut by the window rule) are no
  // real progress: the last straw, as none at all.
  for (uint64_t few : {uint64_t{0}, uint64_t{1}, storage::kMinWindowBytes - 1}) {
    attempt.new_bytes = few;
    EXPECT_FALSE(DecideAgain(attempt).again) << few;
  }
}

}  // namespace
}  // namespace rerizad
