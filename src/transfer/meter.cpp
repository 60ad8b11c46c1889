#include "transfer/meter.h"

#include <optional>

#include "log/progress.h"
#include "transfer/range_plan.h"
#include "util/text.h"

namespace rerizad {

storage::CallOptions MeteredCall() {
  storage::CallOptions opt;
  opt.body_meter = [](int64_t bytes) {
    if (Progress* progress = CurrentProgress()) progress->AddDone(bytes);
  };
  return opt;
}

void AddReplyTotalToProgress(const storage::Headers& headers) {
  Progress* progress = CurrentProgress();
  if (progress == nullptr) return;
  std::optional<uint64_t> total = RangeTotal(headers.Get("Content-Range"));
  if (!total) total = ParseDecimal(headers.Get("Content-Length"));
  if (total) progress->AddTotal(*total, 0);
}

}  // namespace rerizad
