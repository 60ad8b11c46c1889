/*
 * Sorts a failed attempt into passing or final, and turns the run of fruitless tries into a
 * go-ahead and a delay.
 */
#include "transfer/again.h"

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
  next.tries_without_progress = attempt.new_bytes > 0 ? 0 : attempt.tries_without_progress + 1;
  // With a limit of 4, counts 1, 2 and 3 wait 250, 500 and 1000 ms; the fourth is final.
  if (next.tries_without_progress >= kMaxTriesWithoutProgress) return next;
  next.again = true;
  // Bytes came: go on at once. None: 250 ms, 500 ms, 1 s, ...
  if (next.tries_without_progress > 0) next.delay_ms = 250 << (next.tries_without_progress - 1);
  return next;
}

}  // namespace rerizad
