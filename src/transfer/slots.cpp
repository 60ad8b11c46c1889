/*
 * Keeps extra_ at in_flight_ - 1, or 0 when idle: TryReserve borrows before counting, Release
 * counts before giving back.
 */
#include "transfer/slots.h"

namespace rerizad {

bool PartSlots::TryReserve() {
  if (in_flight_ > 0) {
    if (!pipeline_->TryTakeSlot()) return false;
    ++extra_;
  }
  ++in_flight_;
  return true;
}

void PartSlots::Release() {
  --in_flight_;
  while (extra_ > 0 && extra_ >= in_flight_) {
    pipeline_->GiveSlot();
    --extra_;
  }
}

}  // namespace rerizad
