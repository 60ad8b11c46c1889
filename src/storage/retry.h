// What to do after one attempt of a request: a pure function of what the
// attempt saw, so that every transfer (single, parallel, a part of a
// multipart upload) follows the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rerizad::storage {

// The facts of one finished attempt.
struct AttemptFacts {
  std::string method;                  // "GET", "HEAD", ...
  bool exchange_failed = false;        // no complete reply (connection, timeout, cut body)
  bool body_source_failed = false;     // the upload body could not be read
  bool sink_failed = false;            // the body's receiver refused it (or it was too large)
  uint64_t delivered = 0;              // reply body bytes already handed to the receiver
  int status = 0;                      // of the reply, when there was one
  bool success = false;                // a 2xx reply that is not an error document
  std::string code;                    // the error code of a failed reply
  std::optional<int64_t> server_time;  // the service's clock, from Date or ServerTime
  int64_t local_time = 0;              // the local clock now
  int64_t clock_offset = 0;            // the correction the attempt was signed with
  bool skew_corrected = false;         // the clock was corrected once already
  int retries = 0;                     // retries made so far (resends of the transport included)
  int max_retries = 1;
};

enum class NextStep {
  kDone,    // success: hand the reply over
  kFail,    // give the failure to the caller
  kRetry,   // send again after a pause
  kResign,  // sign again with a corrected clock and send at once
};

struct Decision {
  NextStep step = NextStep::kFail;
  int64_t clock_offset = 0;  // for kResign: the new correction (server minus local)
};

// The service refuses signatures further than this from its own clock.
constexpr int64_t kMaxSkewSeconds = int64_t{5} * 60;

// Throttling, timeouts and server errors: worth one more try.
bool IsRetryableReply(int status, const std::string& code);
// The service asks for fewer requests (429, 503, SlowDown and its kin): the
// whole run slows down (see Pacer), not only the refused request. A server
// error (500 InternalError) or a timeout is no such request.
bool IsThrottleReply(int status, const std::string& code);

Decision DecideNextStep(const AttemptFacts& facts);

// The pause before retry number `retry` (1, 2, ...), from a random draw in
// [0, 200]: 100 ms per retry plus the draw, at most 300 ms.
int BackoffMillis(int retry, unsigned draw);

}  // namespace rerizad::storage
