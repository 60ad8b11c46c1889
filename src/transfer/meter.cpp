/*
 * Feeds byte counts to the current progress line, looked up at each report, and drops them when
 * there is none.
 */
#include "transfer/meter.h"

#include "log/progress.h"

namespace rerizad {

storage::CallOptions MeteredCall() {
  storage::CallOptions opt;
  opt.body_meter = [](int64_t bytes) {
    if (Progress* progress = CurrentProgress()) progress->AddDone(bytes);
  };
  return opt;
}

void AddTotalToProgress(uint64_t bytes) {
  if (Progress* progress = CurrentProgress()) progress->AddTotal(bytes, 0);
}

}  // namespace rerizad
