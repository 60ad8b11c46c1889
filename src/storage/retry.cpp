#include "storage/retry.h"

#include <cstdlib>
#include <set>

namespace rerizad::storage {

namespace {

bool IsThrottleCode(const std::string& code) {
  static const std::set<std::string> codes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "SlowDown",
      "RequestLimitExceeded",
      "RequestThrottled",
      "RequestThrottledException",
      "TooManyRequests",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "PriorRequestNotComplete",
  };
  return codes.contains(code);
}

bool IsTimeoutOrServerCode(const std::string& code) {
  return code == "RequestTimeout" || code == "RequestTimeoutException" || code == "InternalError";
}

}  // namespace

bool IsRetryableReply(int status, const std::string& code) {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return IsThrottleCode(code) || IsTimeoutOrServerCode(code);
  }
}

bool IsThrottleReply(int status, const std::string& code) {
  return status == 429 || status == 503 || IsThrottleCode(code);
}

Decision DecideNextStep(const AttemptFacts& f) {
  const bool retries_left = f.retries < f.max_retries;
  if (f.exchange_failed) {
    // A receiver that refused the body, or an upload body that could not
    // be read, would fail the same way again; bytes already handed to the
    // receiver cannot be taken back.
    if (f.sink_failed || f.body_source_failed) return {NextStep::kFail};
    if (f.delivered == 0 && retries_left) return {NextStep::kRetry};
    return {NextStep::kFail};
  }
  if (f.success) return {NextStep::kDone};

  if (!f.skew_corrected && f.server_time) {
    // A reply to a clock too far off names the service's time. HEAD replies
    // carry no error document, so a 403 whose Date is far from the signing
    // time is taken for the same fault.
    const int64_t signed_at = f.local_time + f.clock_offset;
    const bool skewed = f.code == "RequestTimeTooSkewed" ||
                        (f.method == "HEAD" && f.status == 403 &&
                         std::llabs(*f.server_time - signed_at) > kMaxSkewSeconds);
    if (skewed) return {NextStep::kResign, *f.server_time - f.local_time};
  }
  if (IsRetryableReply(f.status, f.code) && retries_left) return {NextStep::kRetry};
  return {NextStep::kFail};
}

int BackoffMillis(int retry, unsigned draw) {
  int ms = 100 * retry + static_cast<int>(draw % 201);
  return ms > 300 ? 300 : ms;
}

}  // namespace rerizad::storage
