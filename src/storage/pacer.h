// The shared pace of a run's requests: how long a new attempt waits after
// the last one started. Throttling replies slow every request of the run,
// not only the one that was refused; successes bring the pace back. A pure
// object: every fact comes with the time it is told at, in milliseconds of
// a clock the caller chooses, so the same facts always give the same waits.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace rerizad::storage {

struct PacerSettings {
  int64_t first_delay_ms = 50;  // the delay after the first throttling reply
  int64_t max_delay_ms = 4000;  // the delay never grows past this
};

class Pacer {
 public:
  explicit Pacer(PacerSettings settings = {}) : settings_(settings) {}

  // Milliseconds from `now` until the next attempt may start: 0 when it may
  // start at once, always 0 while nothing has been throttled.
  int64_t WaitMillis(int64_t now) const;
  // An attempt started at `now`.
  void Started(int64_t now);
  // A throttling reply arrived at `now`: the delay doubles (from
  // first_delay_ms, up to max_delay_ms).
  void Throttled(int64_t now);
  // A successful reply to an attempt started at `started`. Only an attempt
  // sent since the delay last grew tells that the present pace is slow
  // enough; such a success halves the delay, and a delay below
  // first_delay_ms ends at 0. Successes of attempts sent before that say
  // nothing of the present pace and change nothing.
  void Succeeded(int64_t started);

  int64_t delay_ms() const { return delay_; }

 private:
  PacerSettings settings_;
  int64_t delay_ = 0;
  std::optional<int64_t> last_start_;
  int64_t raised_at_ = std::numeric_limits<int64_t>::min();
};

}  // namespace rerizad::storage
