#include "transfer/again.h"

#include "storage/deadlines.h"
#include "storage/retry.h"

namespace rerizad {

bool IsPassingFault(const FailedAttempt& attempt) {
  // Tested first, since a local failure may carry the code "RequestError" too.
  if (attempt.local) return false;
  if (attempt.code == "RequestError") return true;
  return storage::IsRetryableReply(attempt.status, attempt.code);
}

Again DecideAgain(const FailedAttempt& attempt) {
  Again next;
  if (!IsPassingFault(attempt)) return next;
  // A try that brought less than the window rule asks for in ten seconds
  // made no real progress: a drip that brings a few bytes before each
  // timeout does not keep a transfer going for ever.
  const bool progressed = attempt.new_bytes >= storage::kMinWindowBytes;
  next.tries_without_progress = progressed ? 0 : attempt.tries_without_progress + 1;
  if (next.tries_without_progress >= kMaxTriesWithoutProgress) return next;
  next.again = true;
  // Bytes came: go on at once. None: 250 ms, 500 ms, 1 s, ...
  if (next.tries_without_progress > 0) next.delay_ms = 250 << (next.tries_without_progress - 1);
  return next;
}

}  // namespace rerizad
