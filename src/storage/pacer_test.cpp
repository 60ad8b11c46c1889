/*
 * Drives Pacer through scripted starts, throttles, successes and wait questions at made-up times,
 * so no test sleeps or reads a clock. Each script runs on a fresh Pacer with the default settings
 * and ends with a check of the delay left. The order within a script matters, since an event acts
 * on the state the earlier ones left. A separate test repeats growth and decay with its own first
 * delay and cap.
 */
#include "storage/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rerizad::storage {
namespace {

// One fact told to the pacer, or one question asked of it, at time `at`.
struct Event {
  enum Kind { kStart, kThrottle, kSuccess, kWait } kind;
  int64_t at;
  int64_t value = 0;  // kSuccess: when the attempt started; kWait: the wait expected
};

Event Start(int64_t at) { return {Event::kStart, at}; }
Event Throttle(int64_t at) { return {Event::kThrottle, at}; }
// The start time comes first and lands in `value`, the only part handed to Succeeded; the reply
// time in `at` is not passed on.
Event Success(int64_t started, int64_t at) { return {Event::kSuccess, at, started}; }
Event Wait(int64_t at, int64_t expected) { return {Event::kWait, at, expected}; }

struct Script {
  std::string name;
  std::vector<Event> events;
  int64_t final_delay;
};

TEST(Pacer, Scripts) {
  // In the doubling script four throttles give 50, 100, 200 and 400, so the wait at 4 is 0 + 400 -
  // 4 = 396; the eighth would give 6400 and is held at 4000. In the halving script 200 falls to
  // 100, then 50, then 25, which ends at 0.
  const std::vector<Script> scripts = {
      {"nothing throttled: no attempt ever waits",
       {Start(0), Wait(0, 0), Start(0), Start(1), Success(0, 2), Wait(2, 0), Start(2), Wait(2, 0)},
       0},
      {"a throttle spaces starts by 50 ms from the last start",
       {Start(0), Start(10), Throttle(20), Wait(20, 40), Wait(59, 1), Wait(60, 0), Start(60),
        Wait(60, 50), Wait(200, 0)},
       50},
      {"throttles double the delay up to the cap of 4 s",
       {Start(0), Throttle(1), Throttle(2), Throttle(3), Throttle(4), Wait(4, 396), Throttle(5),
        Throttle(6), Throttle(7), Throttle(8), Wait(8, 3992), Throttle(9), Throttle(10),
        Wait(10, 3990)},
       4000},
      {"attempts already waiting wait longer when the delay grows",
       {Start(0), Throttle(0), Wait(10, 40), Throttle(10), Wait(10, 90), Throttle(20),
        Wait(20, 180)},
       200},
      {"a success sent since the last throttle halves the delay, below 50 ms it ends",
       {Start(0), Throttle(0), Throttle(0), Throttle(0), Start(200), Success(200, 210),
        Wait(210, 90), Start(300), Success(300, 310), Start(350), Success(350, 360), Wait(360, 0)},
       0},
      {"successes of attempts sent before the throttle change nothing",
       {Start(0), Start(5), Throttle(10), Throttle(11), Success(0, 12), Success(5, 13),
        Wait(13, 92)},
       100},
      {"a success sent at the moment of the throttle counts",
       {Start(0), Throttle(10), Throttle(10), Start(10), Success(10, 20), Wait(20, 40)},
       50},
      {"a throttle after a decay to 0 starts again at 50 ms",
       {Start(0), Throttle(0), Start(50), Success(50, 60), Start(60), Wait(60, 0), Throttle(70),
        Wait(70, 40)},
       50},
      {"a late start told out of order does not move the last start back",
       {Start(100), Start(40), Throttle(100), Wait(100, 50)},
       50},
  };
  for (const Script& script : scripts) {
    // Names the script in a failure, since all scripts share the same EXPECT lines.
    SCOPED_TRACE(script.name);
    Pacer pacer;
    for (size_t i = 0; i < script.events.size(); ++i) {
      const Event& e = script.events[i];
      switch (e.kind) {
        case Event::kStart: pacer.Started(e.at); break;
        case Event::kThrottle: pacer.Throttled(e.at); break;
        case Event::kSuccess: pacer.Succeeded(e.value); break;
        case Event::kWait: EXPECT_EQ(e.value, pacer.WaitMillis(e.at)) << "event " << i; break;
      }
    }
    EXPECT_EQ(script.final_delay, pacer.delay_ms());
  }
}

TEST(Pacer, SettingsSetTheFirstDelayAndTheCap) {
  Pacer pacer(PacerSettings{.first_delay_ms = 30, .max_delay_ms = 100});
  pacer.Started(0);
  std::vector<int64_t> delays;
  for (int i = 0; i < 4; ++i) {
    pacer.Throttled(1);
    delays.push_back(pacer.delay_ms());
  }
  // The third throttle would double 60 to 120 and is cut to 100; the fourth stays there.
  EXPECT_EQ((std::vector<int64_t>{30, 60, 100, 100}), delays);
  EXPECT_EQ(99, pacer.WaitMillis(1));
  pacer.Started(2);
  // This start at 2 is later than the last throttle at 1, so its success counts.
  pacer.Succeeded(2);
  EXPECT_EQ(50, pacer.delay_ms());
  // Pacer keeps no record of successes already counted, so the same start time halves the delay
  // again.
  pacer.Succeeded(2);
  EXPECT_EQ(0, pacer.delay_ms());  // 25 is below the first delay
  EXPECT_EQ(0, pacer.WaitMillis(2));
}

}  // namespace
}  // namespace rerizad::storage
