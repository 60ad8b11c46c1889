/*
 * Keeps one delay between attempt starts, doubled on throttling and halved on success; nothing
 * here sleeps.
 */
#include "storage/pacer.h"

#include <algorithm>

namespace rerizad::storage {

int64_t Pacer::WaitMillis(int64_t now) const {
  if (delay_ == 0 || !last_start_) return 0;
  return std::max<int64_t>(0, *last_start_ + delay_ - now);
}

void Pacer::Started(int64_t now) { last_start_ = last_start_ ? std::max(*last_start_, now) : now; }

void Pacer::Throttled(int64_t now) {
  delay_ = delay_ == 0 ? settings_.first_delay_ms : std::min(delay_ * 2, settings_.max_delay_ms);
  // The first delay skips the min above, so a first_delay_ms of 5000 is cut to a 4000 cap here.
  delay_ = std::min(delay_, settings_.max_delay_ms);
  raised_at_ = now;
}

void Pacer::Succeeded(int64_t started) {
  if (delay_ == 0 || started < raised_at_) return;
  delay_ /= 2;
  if (delay_ < settings_.first_delay_ms) delay_ = 0;
}

}  // namespace rerizad::storage
