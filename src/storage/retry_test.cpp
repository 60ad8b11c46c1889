/*
 * Checks the retry rules as plain function calls, with no server and no waiting. A table feeds one
 * changed attempt at a time to DecideNextStep, and a second test carries the facts from decision
 * to decision the way a sender would, to show that the chain ends. The remaining tests cover the
 * classification of replies by status and code and the length of the pause. The expected values
 * depend on the order of the checks in DecideNextStep: a failed exchange first, then success, then
 * the clock, then the ordinary retry.
 */
#include "storage/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace rerizad::storage {
namespace {

// Turns a step into a word for failure messages and for the trace of steps below. The switch has
// no default, so a compiler can warn when a new step is not named here; "?" is left for values
// outside the enumeration.
const char* StepName(NextStep step) {
  switch (step) {
    case NextStep::kDone: return "done";
    case NextStep::kFail: return "fail";
    case NextStep::kRetry: return "retry";
    case NextStep::kResign: return "resign";
  }
  return "?";
}

// An attempt of a GET at local time 1'000'000, signed with no correction,
// with its one retry still left.
AttemptFacts Attempt() {
  AttemptFacts f;
  f.method = "GET";
  // The fields not set here keep their defaults: no retries made, clock offset 0 and no server
  // time. The clock check therefore stays out of play until a case supplies a server time.
  f.local_time = 1'000'000;
  f.max_retries = 1;
  return f;
}

// A complete reply that is not a success.
std::function<void(AttemptFacts&)> Refused(int status, std::string code = "") {
  // Captures by value, because the returned function outlives the parameters of this call. It
  // touches only status and code, so a case can combine it with changes to other fields.
  return [status, code](AttemptFacts& f) {
    f.status = status;
    f.code = code;
  };
}

TEST(DecideNextStep, Table) {
  struct Case {
    const char* name;
    // Applied to a fresh Attempt(), so a case states only what differs from a first GET.
    std::function<void(AttemptFacts&)> set;
    NextStep step;
    int64_t clock_offset = 0;  // checked for kResign only
  };
  const Case cases[] = {
      {"a 2xx reply is handed over",
       [](AttemptFacts& f) {
         f.status = 200;
         f.success = true;
       },
       NextStep::kDone},
      {"a 2xx reply is handed over even with retries used up",
       [](AttemptFacts& f) {
         // Success is decided before the retry count is looked at, so a used-up budget cannot turn
         // a good reply into a failure.
         f.status = 204;
         f.success = true;
         f.retries = 1;
       },
       NextStep::kDone},
      {"a 200 holding an error document is not a success",
       [](AttemptFacts& f) {
         // `success` stays false. The status 200 is not in the retryable list, so it is the
         // InternalError code that earns the retry.
         f.status = 200;
         f.code = "InternalError";
       },
       NextStep::kRetry},

      // No complete reply.
      {"exchange failed before any byte arrived: retry",
       [](AttemptFacts& f) { f.exchange_failed = true; }, NextStep::kRetry},
      {"exchange failed after the status line, nothing delivered: retry",
       [](AttemptFacts& f) {
         f.exchange_failed = true;
         // The status is ignored here, since a failed exchange is decided before any look at the
         // reply.
         f.status = 200;
       },
       NextStep::kRetry},
      {"exchange failed after bytes were delivered: fail",
       [](AttemptFacts& f) {
         f.exchange_failed = true;
         f.status = 200;
         // A single delivered byte is enough to rule out the retry, although one is still left.
         f.delivered = 1;
       },
       NextStep::kFail},
      {"the receiver refused the body: fail",
       [](AttemptFacts& f) {
         f.exchange_failed = true;
         // Nothing was delivered and a retry is left, so the refusal by the receiver is the only
         // thing that can cause this failure.
         f.sink_failed = true;
       },
       NextStep::kFail},
      {"the upload body could not be read: fail",
       [](AttemptFacts& f) {
         f.method = "PUT";
         f.exchange_failed = true;
         f.body_source_failed = true;
       },
       NextStep::kFail},
      {"exchange failed with the retries used up: fail",
       [](AttemptFacts& f) {
         f.exchange_failed = true;
         f.retries = 1;
       },
       NextStep::kFail},
      {"exchange failed with more retries allowed: retry",
       [](AttemptFacts& f) {
         f.exchange_failed = true;
         // The budget is a strict comparison: 2 < 3 leaves one more retry, while 1 < 1 in the case
         // above and 0 < 0 in the next one leave none.
         f.retries = 2;
         f.max_retries = 3;
       },
       NextStep::kRetry},
      {"no retries at all: fail",
       [](AttemptFacts& f) {
         f.exchange_failed = true;
         f.max_retries = 0;
       },
       NextStep::kFail},

      // Replies worth one more try.
      {"500", Refused(500), NextStep::kRetry},
      {"502", Refused(502), NextStep::kRetry},
      {"503", Refused(503), NextStep::kRetry},
      {"504", Refused(504), NextStep::kRetry},
      {"429", Refused(429), NextStep::kRetry},
      {"503 SlowDown", Refused(503, "SlowDown"), NextStep::kRetry},
      {"400 RequestTimeout", Refused(400, "RequestTimeout"), NextStep::kRetry},
      {"400 Throttling", Refused(400, "Throttling"), NextStep::kRetry},
      {"400 ThrottlingException", Refused(400, "ThrottlingException"), NextStep::kRetry},
      {"400 RequestLimitExceeded", Refused(400, "RequestLimitExceeded"), NextStep::kRetry},
      {"400 TooManyRequestsException", Refused(400, "TooManyRequestsException"), NextStep::kRetry},
      {"400 PriorRequestNotComplete", Refused(400, "PriorRequestNotComplete"), NextStep::kRetry},
      {"400 ProvisionedThroughputExceededException",
       Refused(400, "ProvisionedThroughputExceededException"), NextStep::kRetry},
      {"503 with the one retry used: fail",
       [](AttemptFacts& f) {
         // Builds the change and applies it at once; the next line then uses up the budget.
         Refused(503)(f);
         f.retries = 1;
       },
       NextStep::kFail},
      {"throttle code with the one retry used: fail",
       [](AttemptFacts& f) {
         Refused(400, "SlowDown")(f);
         f.retries = 1;
       },
       NextStep::kFail},

      // Replies that would fail the same way again.
      {"400", Refused(400), NextStep::kFail},
      {"400 InvalidArgument", Refused(400, "InvalidArgument"), NextStep::kFail},
      {"403 AccessDenied", Refused(403, "AccessDenied"), NextStep::kFail},
      {"403 SignatureDoesNotMatch", Refused(403, "SignatureDoesNotMatch"), NextStep::kFail},
      {"404 NoSuchKey", Refused(404, "NoSuchKey"), NextStep::kFail},
      {"404 without a document", Refused(404), NextStep::kFail},
      {"a code only differing in case is not a throttle code", Refused(400, "slowdown"),
       NextStep::kFail},

      // The clock.
      {"RequestTimeTooSkewed, service 15 minutes ahead: resign with +900",
       [](AttemptFacts& f) {
         Refused(403, "RequestTimeTooSkewed")(f);
         // The server time is 1'000'900 and the local time 1'000'000, which gives +900. A positive
         // offset means that the local clock is behind.
         f.server_time = f.local_time + 900;
       },
       NextStep::kResign, 900},
      {"RequestTimeTooSkewed, service an hour behind: resign with -3600",
       [](AttemptFacts& f) {
         Refused(403, "RequestTimeTooSkewed")(f);
         f.server_time = f.local_time - 3600;
       },
       NextStep::kResign, -3600},
      {"RequestTimeTooSkewed: the new offset is server minus local, not minus the old offset",
       [](AttemptFacts& f) {
         Refused(403, "RequestTimeTooSkewed")(f);
         // The result replaces the old offset and is not added to it: 1'001'000 - 1'000'000 =
         // 1000. Measured from the signing time 1'000'100 it would be 900 and the next signature
         // would be 100 seconds off.
         f.clock_offset = 100;
         f.server_time = f.local_time + 1000;
       },
       NextStep::kResign, 1000},
      {"RequestTimeTooSkewed with the retries used up still resigns",
       [](AttemptFacts& f) {
         Refused(403, "RequestTimeTooSkewed")(f);
         f.server_time = f.local_time + 900;
         // The correction does not draw on the retry budget, which is checked only after the
         // clock.
         f.retries = 1;
       },
       NextStep::kResign, 900},
      {"RequestTimeTooSkewed a second time: fail",
       [](AttemptFacts& f) {
         Refused(403, "RequestTimeTooSkewed")(f);
         f.server_time = f.local_time + 900;
         f.clock_offset = 900;
         // The flag closes the clock check, and a 403 with this code is not retryable by the
         // ordinary rules, so the decision falls through to failure.
         f.skew_corrected = true;
       },
       NextStep::kFail},
      {"RequestTimeTooSkewed without the service's time: fail",
       Refused(403, "RequestTimeTooSkewed"), NextStep::kFail},
      {"HEAD 403 with a Date 301 s ahead: resign",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(403)(f);
         // One second past the limit: 301 > 300. With no error code on the reply, the distance of
         // the Date alone decides.
         f.server_time = f.local_time + kMaxSkewSeconds + 1;
       },
       NextStep::kResign, kMaxSkewSeconds + 1},
      {"HEAD 403 with a Date 301 s behind: resign",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(403)(f);
         // The distance is taken as an absolute value, so a service that is behind counts like one
         // that is ahead, while the resulting offset keeps its sign.
         f.server_time = f.local_time - kMaxSkewSeconds - 1;
       },
       NextStep::kResign, -kMaxSkewSeconds - 1},
      {"HEAD 403 with a Date exactly 300 s off: fail",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(403)(f);
         // The limit itself is still accepted, because 300 > 300 is false.
         f.server_time = f.local_time + kMaxSkewSeconds;
       },
       NextStep::kFail},
      {"HEAD 403 with a Date near the local clock: fail",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(403)(f);
         f.server_time = f.local_time + 2;
       },
       NextStep::kFail},
      {"HEAD 403 near the time it was signed with (after a correction): fail",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(403)(f);
         // The distance is measured from the time of signing: 1'003'610 - 1'003'600 = 10 seconds,
         // so the clock is not to blame. Compared with the bare local time it would be 3610 and
         // would look like skew.
         f.clock_offset = 3600;
         f.server_time = f.local_time + 3600 + 10;
       },
       NextStep::kFail},
      {"HEAD 403 far off once corrected already: fail",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(403)(f);
         f.server_time = f.local_time + 3600;
         f.skew_corrected = true;
       },
       NextStep::kFail},
      {"HEAD 404 far off: fail",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(404)(f);
         // Of the statuses, only 403 can stand for a refused signature here, so a distant Date on
         // a 404 has no effect.
         f.server_time = f.local_time + 3600;
       },
       NextStep::kFail},
      {"HEAD 503 far off: an ordinary retry",
       [](AttemptFacts& f) {
         f.method = "HEAD";
         Refused(503)(f);
         // The distant Date is ignored for a 503 as well, and the ordinary rule for that status
         // applies.
         f.server_time = f.local_time + 3600;
       },
       NextStep::kRetry},
      {"GET 403 far off without the code: fail",
       [](AttemptFacts& f) {
         Refused(403, "AccessDenied")(f);
         // A GET refusal can name the skew in its error document, so its Date alone is not taken
         // as evidence.
         f.server_time = f.local_time + 3600;
       },
       NextStep::kFail},
      {"GET 403 far off without any document: fail",
       [](AttemptFacts& f) {
         Refused(403)(f);
         f.server_time = f.local_time + 3600;
       },
       NextStep::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptFacts facts = Attempt();
    c.set(facts);
    const Decision d = DecideNextStep(facts);
    // Compared as strings, because two const char pointers would be compared by address; a
    // mismatch then prints the names of the steps.
    EXPECT_EQ(StepName(d.step), std::string(StepName(c.step)));
    if (c.step == NextStep::kResign) {
      EXPECT_EQ(d.clock_offset, c.clock_offset);
    }
  }
}

// Following the decisions: one resign for a skewed clock, then the ordinary
// retry, then the failure; never a loop.
TEST(DecideNextStep, SkewedThenThrottledEndsAfterOneOfEach) {
  // One set of facts lives through the whole loop, updated after each decision as a sender would
  // do it.
  AttemptFacts f = Attempt();
  f.status = 403;
  f.code = "RequestTimeTooSkewed";
  f.server_time = f.local_time + 1200;
  std::string steps;
  // Three rounds are expected. The bound of 10 only keeps a chain that fails to end from hanging
  // the test.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const Decision d = DecideNextStep(f);
    steps += StepName(d.step);
    steps += " ";
    if (d.step == NextStep::kResign) {
      f.clock_offset = d.clock_offset;
      // server_time stays set for the rounds that follow, so this flag is what prevents a second
      // resign.
      f.skew_corrected = true;
      // The service still refuses, now for being busy.
      f.status = 503;
      f.code = "SlowDown";
    } else if (d.step == NextStep::kRetry) {
      // Only a retry counts here, not the resign. The count goes from 0 to 1, and with one retry
      // allowed the next SlowDown ends the chain.
      ++f.retries;
    } else {
      break;
    }
  }
  // The trailing space is there because it is appended after each step, the last one included,
  // before the loop is left.
  EXPECT_EQ(steps, "resign retry fail ");
  EXPECT_EQ(f.clock_offset, 1200);
}

TEST(IsRetryableReply, StatusesAndCodes) {
  // With an empty code the status has to decide alone.
  for (int status : {429, 500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(IsRetryableReply(status, ""));
  }
  // 501 and 505 are server errors too, but they are outside the list: the rule names single
  // statuses and not the whole 5xx range.
  for (int status : {200, 301, 304, 400, 401, 403, 404, 405, 409, 412, 416, 501, 505}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(IsRetryableReply(status, ""));
  }
  // A bare 400 is not retryable, as the loop above shows, so each true result here is due to the
  // code.
  for (const char* code :
       {"Throttling", "ThrottlingException", "ThrottledException", "SlowDown",
        "RequestLimitExceeded", "RequestThrottled", "RequestThrottledException", "TooManyRequests",
        "TooManyRequestsException", "ProvisionedThroughputExceededException",
        "PriorRequestNotComplete", "RequestTimeout", "RequestTimeoutException", "InternalError"}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(IsRetryableReply(400, code));
  }
  // Codes must match exactly: the wrong case, a trailing space or a mere beginning does not count.
  // RequestTimeTooSkewed is false as well, since it is answered by signing again and not by a
  // plain retry.
  for (const char* code :
       {"AccessDenied", "NoSuchKey", "NoSuchBucket", "RequestTimeTooSkewed",
        "SignatureDoesNotMatch", "InvalidArgument", "throttling", "SlowDown ", "Internal"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(IsRetryableReply(400, code));
  }
}

TEST(IsThrottleReply, ThrottlingButNotServerErrorsOrTimeouts) {
  struct Case {
    int status;
    const char* code;
    bool throttle;
  };
  // 429 and 503 count whatever the code says, even one that is not in the throttle list, such as
  // ServiceUnavailable. With any other status the code decides, which is why 409
  // PriorRequestNotComplete is true and 500 InternalError is false.
  const Case cases[] = {
      {429, "", true},
      {503, "", true},
      {503, "SlowDown", true},
      {503, "ServiceUnavailable", true},
      {400, "Throttling", true},
      {400, "ThrottlingException", true},
      {400, "RequestLimitExceeded", true},
      {400, "TooManyRequestsException", true},
      {400, "ProvisionedThroughputExceededException", true},
      {409, "PriorRequestNotComplete", true},
      {500, "InternalError", false},
      {500, "", false},
      {502, "", false},
      {504, "", false},
      {400, "RequestTimeout", false},
      {200, "InternalError", false},
      {403, "AccessDenied", false},
      {400, "slowdown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(c.throttle, IsThrottleReply(c.status, c.code));
    // Whatever slows the run is also worth one more try.
    if (c.throttle) {
      // The reverse does not hold: a 500 is retried without slowing the run down.
      EXPECT_TRUE(IsRetryableReply(c.status, c.code));
    }
  }
}

TEST(BackoffMillis, Bounds) {
  // Points: 100 ms per retry plus the draw taken modulo 201, at most 300.
  EXPECT_EQ(BackoffMillis(1, 0), 100);
  EXPECT_EQ(BackoffMillis(1, 57), 157);
  EXPECT_EQ(BackoffMillis(1, 200), 300);
  // The draw wraps at 201, so 201 counts as 0 and gives the shortest pause again.
  EXPECT_EQ(BackoffMillis(1, 201), 100);
  EXPECT_EQ(BackoffMillis(2, 0), 200);
  EXPECT_EQ(BackoffMillis(2, 99), 299);
  // 200 + 150 would be 350 and is cut to the cap.
  EXPECT_EQ(BackoffMillis(2, 150), 300);
  EXPECT_EQ(BackoffMillis(3, 0), 300);
  // The largest 32-bit draw leaves 99, so the pause is 199. The remainder is taken while the value
  // is still unsigned; converting to int first could make it negative.
  EXPECT_EQ(BackoffMillis(1, 4294967295u), 100 + static_cast<int>(4294967295u % 201));

  // Whatever the draw: at least 100 ms per retry (up to the cap), at most 300.
  for (int retry = 1; retry <= 6; ++retry) {
    // The lowest pause is 100 for the first retry, 200 for the second and 300 from the third on,
    // where the cap leaves the draw no effect.
    const int floor = 100 * retry < 300 ? 100 * retry : 300;
    int lowest = 1 << 30, highest = -1;
    // 1000 consecutive draws run through all 201 remainders several times, so both ends of the
    // range are sure to be met.
    for (unsigned draw = 0; draw < 1000; ++draw) {
      const int ms = BackoffMillis(retry, draw);
      lowest = std::min(lowest, ms);
      highest = std::max(highest, ms);
    }
    SCOPED_TRACE(retry);
    EXPECT_EQ(lowest, floor);
    // The cap is reached even on the first retry, where a remainder of 200 gives exactly 100 + 200
    // = 300.
    EXPECT_EQ(highest, 300);
  }
}

}  // namespace
}  // namespace rerizad::storage
