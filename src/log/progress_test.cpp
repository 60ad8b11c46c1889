/*
 * Drives Progress with a fake terminal whose clock is moved by hand, so timing, rates and text can
 * be compared exactly and without waiting. The meter tests set the time, call Tick and look at the
 * recorded writes; LineAfter does this for whole transfers played as steps. The formatting tests
 * call the static functions directly. The last test keeps the real writer and captures standard
 * error through a pipe, to check how the line and the loggers share it.
 */
#include "log/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log/logger.h"

namespace rerizad {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// A fake terminal: a clock moved by hand, a width, and every write kept.
struct Terminal {
  int64_t now = 0;
  int columns = 200;
  std::vector<std::string> writes;
  std::vector<int64_t> write_times;

  Progress::Options Options(bool enabled = true) {
    Progress::Options o;
    o.enabled = enabled;
    // The callbacks hold `this`, so the Terminal must stay in place and outlive the meter built
    // from these options. In return, a test can change `now` or `columns` later and the meter sees
    // the new value.
    o.now_ms = [this] { return now; };
    o.write = [this](const std::string& s) {
      writes.push_back(s);
      write_times.push_back(now);
    };
    o.columns = [this] { return columns; };
    return o;
  }

  // The texts of the lines drawn, without "\r" and "\033[K".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& w : writes) {
      if (w == "\r\033[K") continue;
      EXPECT_EQ(0u, w.find('\r')) << w;
      EXPECT_EQ(w.size() - 3, w.rfind("\033[K")) << w;
      // A redraw is one byte of "\r", the text and three bytes of "\033[K", so the text starts at
      // 1 and is four bytes shorter than the write.
      out.push_back(w.substr(1, w.size() - 4));
    }
    return out;
  }
  std::string LastLine() const {
    std::vector<std::string> lines = Lines();
    return lines.empty() ? "" : lines.back();
  }
};

TEST(Progress, NothingWithinTheFirstSecondOfTheTransfer) {
  Terminal term;
  term.now = 5000;  // the clock's origin is the first figure, not the meter's birth
  Progress p(term.Options());
  for (; term.now < 7000; term.now += 10) p.Tick();
  EXPECT_TRUE(term.writes.empty()) << "drawn before any figure";

  p.AddTotal(10 * kMiB);
  const int64_t first = term.now;
  // The last tick in this loop comes 990 ms after the first figure, one step short of
  // kFirstDrawMs; the loop leaves the clock at exactly 1000 ms for the Tick that draws.
  for (; term.now < first + 1000; term.now += 10) {
    p.AddDone(1000);
    p.Tick();
  }
  EXPECT_TRUE(term.writes.empty()) << term.writes.size() << " writes, first " << term.writes[0];
  EXPECT_FALSE(p.Shown());
  p.Tick();  // one second after the first figure
  ASSERT_EQ(1u, term.writes.size());
  EXPECT_EQ(first + 1000, term.write_times[0]);
  EXPECT_TRUE(p.Shown());
}

TEST(Progress, DisabledNeverWrites) {
  Terminal term;
  Progress p(term.Options(/*enabled=*/false));
  p.AddTotal(kMiB, 3);
  // Counting goes on as usual, but Tick stops at the `enabled` check, so shown_ stays false and
  // Erase and Finish have nothing to remove.
  for (; term.now < 5000; term.now += 50) {
    p.AddDone(1000);
    p.ObjectDone();
    p.Tick();
    if (term.now % 1000 == 0) p.Erase();
  }
  p.Finish();
  EXPECT_TRUE(term.writes.empty());
  EXPECT_FALSE(p.Shown());
}

TEST(Progress, AtMostOneRedrawEvery100MsHoweverOftenTicked) {
  Terminal term;
  Progress p(term.Options());
  p.AddTotal(100 * kMiB);
  // Two ticks in each millisecond from 1000 to 3000 would make 4002 writes without the limit; one
  // per 100 ms makes 21.
  for (; term.now <= 3000; ++term.now) {
    p.AddDone(1024);
    p.Tick();
    p.Tick();
  }
  // Drawn at 1000, 1100, ..., 3000.
  ASSERT_EQ(21u, term.writes.size());
  for (size_t i = 1; i < term.write_times.size(); ++i)
    EXPECT_GE(term.write_times[i] - term.write_times[i - 1], 100) << "write " << i;
  // Each redraw shows the figures of its moment.
  std::vector<std::string> lines = term.Lines();
  EXPECT_NE(lines.front(), lines.back());
}

TEST(Progress, EraseRemovesTheLineAndTheNextTickPutsItBack) {
  Terminal term;
  Progress p(term.Options());
  p.AddTotal(100 * kMiB);
  p.AddDone(kMiB);
  p.Erase();  // nothing shown yet: nothing to remove
  EXPECT_TRUE(term.writes.empty());

  term.now = 1000;
  p.Tick();
  ASSERT_EQ(1u, term.writes.size());
  const std::string drawn = term.writes[0];

  term.now = 1010;
  p.Erase();
  p.Erase();  // once is enough
  EXPECT_FALSE(p.Shown());
  term.now = 1020;
  p.AddDone(kMiB);
  p.Tick();  // back at once, with the figures it had: new ones are not due
  term.now = 1030;
  p.Tick();
  ASSERT_EQ(3u, term.writes.size());
  EXPECT_EQ("\r\033[K", term.writes[1]);
  EXPECT_EQ(drawn, term.writes[2]);
  EXPECT_TRUE(p.Shown());

  // Putting the line back at 1020 was no refresh, so the next one is due 100 ms after the draw at
  // 1000 and shows both MiB.
  term.now = 1100;
  p.Tick();  // due again: fresh figures
  ASSERT_EQ(4u, term.writes.size());
  EXPECT_NE(drawn, term.writes[3]);
  EXPECT_NE(std::string::npos, term.writes[3].find("2.00 MiB")) << term.writes[3];
}

TEST(Progress, FinishErasesAndSilencesForGood) {
  Terminal term;
  Progress p(term.Options());
  p.AddTotal(100 * kMiB);
  term.now = 1000;
  p.Tick();
  ASSERT_TRUE(p.Shown());
  p.Finish();
  ASSERT_EQ(2u, term.writes.size());
  EXPECT_EQ("\r\033[K", term.writes[1]);
  EXPECT_FALSE(p.Shown());
  // Tick now returns at the `finished_` check and Erase finds nothing shown, so the count stays at
  // one draw and one erase.
  for (; term.now < 4000; term.now += 50) {
    p.AddDone(kMiB);
    p.ObjectDone();
    p.Tick();
    p.Erase();
  }
  p.Finish();
  EXPECT_EQ(2u, term.writes.size());

  // A meter that never drew finishes without a write.
  Terminal quiet;
  Progress q(quiet.Options());
  q.AddTotal(kMiB);
  quiet.now = 500;
  q.Tick();
  q.Finish();
  // At 2000 ms the first second is over, so it is only the earlier Finish that keeps this tick
  // silent.
  quiet.now = 2000;
  q.Tick();
  EXPECT_TRUE(quiet.writes.empty());
}

// The transfer runs in steps; the meter is ticked every 100 ms, as the event
// loop does, and the bytes of a step arrive evenly.
struct Step {
  int64_t ms;
  int64_t bytes_per_s;
  int64_t take_back = 0;  // bytes taken back at the step's start (an attempt resent)
};

std::string LineAfter(uint64_t total, const std::vector<Step>& steps) {
  Terminal term;
  Progress p(term.Options());
  p.AddTotal(total);
  for (const Step& s : steps) {
    if (s.take_back) p.AddDone(-s.take_back);
    const int64_t begin = term.now;
    int64_t given = 0;
    for (int64_t t = 100; t <= s.ms; t += 100) {
      term.now = begin + t;
      // Worked out from the start of the step, not added up per tick, so the fractions lost to
      // integer division do not pile up: 100 ms at 1 MiB/s are 104857.6 bytes, yet after 1000 ms
      // exactly 1048576 have been given.
      const int64_t due = s.bytes_per_s * t / 1000;
      p.AddDone(due - given);
      given = due;
      p.Tick();
    }
  }
  return term.LastLine();
}

TEST(Progress, RateOverTheLastSecondsAndTimeLeft) {
  struct Case {
    const char* name;
    uint64_t total;
    std::vector<Step> steps;
    std::string want;
  };
  // In the slower case the window at 11000 ms starts at 6000, after the fast part, so the rate is
  // 1 MiB/s although the average is about 5; the 44 MiB left take 0:44. In the faster case 71 MiB
  // at 4 MiB/s are 17.75 s, rounded up to 0:18. For the attempt taken back, done is 4 - 4 + 1 = 1
  // MiB, while 5 MiB moved in 5 s give the rate. A stalled transfer has rate 0, from which no time
  // left can be worked out.
  const Case cases[] = {
      {"steady",
       13 * kMiB,
       {{3000, kMiB}},
       "  3.00 MiB / 13.0 MiB    23%   1.00 MiB/s   0:10 left"},
      {"slower lately: the rate of the last seconds, not the average",
       100 * kMiB,
       {{5000, 10 * kMiB}, {6000, kMiB}},
       "  56.0 MiB / 100 MiB    56%   1.00 MiB/s   0:44 left"},
      {"faster lately",
       100 * kMiB,
       {{5000, kMiB}, {6000, 4 * kMiB}},
       "  29.0 MiB / 100 MiB    29%   4.00 MiB/s   0:18 left"},
      {"stalled for longer than the window",
       100 * kMiB,
       {{2000, 2 * kMiB}, {6000, 0}},
       "  4.00 MiB / 100 MiB     4%        0 B/s   -:-- left"},
      {"an attempt taken back: done shrinks, the rate counts what went over the wire",
       10 * kMiB,
       {{4000, kMiB}, {1000, kMiB, 4 * kMiB}},
       "  1.00 MiB / 10.0 MiB    10%   1.00 MiB/s   0:09 left"},
      {"unknown total: bytes done and rate only",
       0,
       {{2000, 512 * 1024}},
       "  1.00 MiB    512 KiB/s"},
      {"hours left",
       10 * kGiB,
       {{2000, kMiB}},
       "  2.00 MiB / 10.0 GiB     0%   1.00 MiB/s   2:50:38 left"},
      {"more done than the total known so far",
       kMiB,
       {{2000, kMiB}},
       "  2.00 MiB / 1.00 MiB   100%   1.00 MiB/s   0:00 left"},
      {"slow: bytes per second",
       100 * 1024,
       {{4000, 100}},
       "     400 B / 100 KiB     0%      100 B/s   17:00 left"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, LineAfter(c.total, c.steps)) << c.name;
}

TEST(Progress, NegativeDoneNeverGoesBelowNothing) {
  Terminal term;
  Progress p(term.Options());
  p.AddTotal(10 * kMiB);
  p.AddDone(4 * kMiB);
  p.AddDone(-3 * kMiB);
  term.now = 1000;
  p.Tick();
  EXPECT_EQ(0u, term.LastLine().find("  1.00 MiB / 10.0 MiB    10%")) << term.LastLine();
  // Taking 5 MiB from 1 MiB leaves 0, not a debt of 4 MiB, so the MiB added next shows at once as
  // 1.00 MiB.
  p.AddDone(-5 * kMiB);
  term.now = 1100;
  p.Tick();
  EXPECT_EQ(0u, term.LastLine().find("       0 B / 10.0 MiB     0%")) << term.LastLine();
  p.AddDone(kMiB);
  term.now = 1200;
  p.Tick();
  EXPECT_EQ(0u, term.LastLine().find("  1.00 MiB / 10.0 MiB    10%")) << term.LastLine();
}

TEST(Progress, ObjectsShownOnlyForMoreThanOne) {
  Terminal term;
  Progress p(term.Options());
  p.AddTotal(kMiB, 1);
  term.now = 1000;
  p.Tick();
  EXPECT_EQ(std::string::npos, term.LastLine().find("object")) << term.LastLine();

  p.AddTotal(kMiB, 2);  // a later listing page
  p.ObjectDone();
  p.ObjectDone();
  term.now = 1100;
  p.Tick();
  const std::string line = term.LastLine();
  // The object field with its gap is 14 characters long, so finding it at size - 14 means that it
  // ends the line.
  EXPECT_EQ(line.size() - 14, line.find("   2/3 objects")) << line;
  EXPECT_NE(std::string::npos, line.find("/ 2.00 MiB")) << line;
}

TEST(Progress, FormatLineDropsTheLeastUsefulFieldsFirstWhenNarrow) {
  Progress::Figures f;
  f.done = 48 * kMiB;
  f.total = kGiB;
  f.rate = 23.4 * kMiB;
  f.objects_done = 3;
  f.objects_total = 1000;
  struct Case {
    int width;
    std::string want;
  };
  // The whole line takes 70 columns, without the rate 57, then without the total 46, without the
  // objects 29 and without the time left 17. The widths from 69 to 16 are each one column less
  // than such a line needs, so one more field goes each time. The bytes alone take 10 and are cut
  // below that.
  const Case cases[] = {
      {80, "  48.0 MiB / 1.00 GiB     4%   23.4 MiB/s   0:42 left   3/1000 objects"},
      {70, "  48.0 MiB / 1.00 GiB     4%   23.4 MiB/s   0:42 left   3/1000 objects"},
      {69, "  48.0 MiB / 1.00 GiB     4%   0:42 left   3/1000 objects"},  // rate
      {56, "  48.0 MiB     4%   0:42 left   3/1000 objects"},             // total
      {45, "  48.0 MiB     4%   0:42 left"},                              // objects
      {28, "  48.0 MiB     4%"},                                          // time left
      {16, "  48.0 MiB"},                                                 // percent
      {10, "  48.0 MiB"},
      {5, "  48."},
      {1, " "},
      {0, ""},
      {-3, ""},
  };
  for (const Case& c : cases) {
    std::string got = Progress::FormatLine(f, c.width);
    EXPECT_EQ(c.want, got) << "width " << c.width;
    // The width is clamped before the cast, as -3 would become a huge size_t and the check would
    // accept any length.
    EXPECT_LE(got.size(), static_cast<size_t>(std::max(c.width, 0))) << "width " << c.width;
  }
}

TEST(Progress, FormatLineWhileCountingShowsNoPercentageTotalOrTimeLeft) {
  // Objects found so far, with a total the walk is still adding to: the
  // total is left out, whatever it is now.
  Progress::Figures f;
  f.done = 48 * kMiB;
  f.total = 100 * kMiB;
  f.rate = 23.4 * kMiB;
  f.objects_done = 3;
  f.objects_total = 120;
  f.counting = true;
  Progress::Figures unmeasured = f;  // no rate yet
  unmeasured.rate = -1;
  Progress::Figures first = f;  // the first object found is shown too
  first.done = kMiB;
  first.objects_done = 0;
  first.objects_total = 1;
  Progress::Figures many = f;  // a long count goes before the word
  many.objects_done = 1234567;
  many.objects_total = 12345678;
  struct Case {
    const Progress::Figures* f;
    int width;
    std::string want;
  };
  // The whole counting line takes 50 columns, 37 without the rate and 20 without the objects too.
  // The word outlasts the objects because its `keep` is 5 against their 2. With the long counts
  // the line needs 48 columns even without the rate, so at 39 the objects go as well.
  const Case cases[] = {
      {&f, 200, "  48.0 MiB   23.4 MiB/s   3/120+ objects, counting"},
      {&f, 79, "  48.0 MiB   23.4 MiB/s   3/120+ objects, counting"},  // 80 columns
      {&f, 50, "  48.0 MiB   23.4 MiB/s   3/120+ objects, counting"},
      {&f, 49, "  48.0 MiB   3/120+ objects, counting"},  // rate
      {&f, 39, "  48.0 MiB   3/120+ objects, counting"},  // 40 columns
      {&f, 37, "  48.0 MiB   3/120+ objects, counting"},
      {&f, 36, "  48.0 MiB, counting"},  // objects
      {&f, 20, "  48.0 MiB, counting"},
      {&f, 19, "  48.0 MiB"},  // the word
      {&f, 5, "  48."},
      {&f, 0, ""},
      {&unmeasured, 79, "  48.0 MiB   3/120+ objects, counting"},
      {&first, 79, "  1.00 MiB   23.4 MiB/s   0/1+ objects, counting"},
      {&many, 79, "  48.0 MiB   23.4 MiB/s   1234567/12345678+ objects, counting"},
      {&many, 39, "  48.0 MiB, counting"},
  };
  for (const Case& c : cases) {
    const std::string got = Progress::FormatLine(*c.f, c.width);
    EXPECT_EQ(c.want, got) << "width " << c.width;
    EXPECT_LE(got.size(), static_cast<size_t>(c.width)) << got;
    EXPECT_EQ(std::string::npos, got.find('%')) << got;
    EXPECT_EQ(std::string::npos, got.find("left")) << got;
    EXPECT_EQ(std::string::npos, got.find("100 MiB")) << got;
  }
}

TEST(Progress, CountingUntilTheTotalsAreKnownThenTheLineOfAKnownTotal) {
  Terminal term;
  term.columns = 80;
  Progress p(term.Options());
  p.BeginCounting();
  EXPECT_TRUE(p.Counting());
  // A walk that finds nothing for a while draws nothing: the clock starts
  // with the first figure, as without counting.
  for (; term.now < 2000; term.now += 100) p.Tick();
  EXPECT_TRUE(term.writes.empty()) << term.writes[0];

  // Objects found and moved while the walk goes on.
  const int64_t begin = term.now;
  p.AddTotal(4 * kMiB, 1);
  p.AddDone(2 * kMiB);
  p.AddTotal(4 * kMiB, 1);
  p.ObjectDone();
  term.now = begin + 1000;
  p.Tick();
  EXPECT_EQ("  2.00 MiB   2.00 MiB/s   1/2+ objects, counting", term.LastLine());
  p.AddTotal(4 * kMiB, 1);
  p.AddDone(2 * kMiB);
  term.now = begin + 1100;
  p.Tick();
  EXPECT_EQ("  4.00 MiB   3.64 MiB/s   1/3+ objects, counting", term.LastLine());

  // The walk ended: the next redraw has the whole total.
  p.TotalsKnown();
  EXPECT_FALSE(p.Counting());
  // TotalsKnown only clears a flag, which is read when new figures are laid out; 50 ms after the
  // last refresh the old text still stands.
  term.now = begin + 1150;
  p.Tick();  // not due yet
  EXPECT_EQ("  4.00 MiB   3.64 MiB/s   1/3+ objects, counting", term.LastLine());
  term.now = begin + 1200;
  p.Tick();
  // 4 of 12 MiB are cut down to 33%. 4 MiB in 1.2 s are 3.33 MiB/s, and at that rate the 8 MiB
  // left take 2.4 s, rounded up to 0:03.
  EXPECT_EQ("  4.00 MiB / 12.0 MiB    33%   3.33 MiB/s   0:03 left   1/3 objects", term.LastLine());
}

TEST(Progress, DrawnLineFitsTheTerminalMinusOneColumn) {
  // Long figures: the whole line takes 80 columns.
  auto drawn = [](int columns) {
    Terminal term;
    term.columns = columns;
    Progress p(term.Options());
    p.AddTotal(kGiB, 12345678);
    p.AddDone(48 * kMiB);
    for (int i = 0; i < 1234567; ++i) p.ObjectDone();
    term.now = 1000;
    p.Tick();
    return term.LastLine();
  };
  const std::string full = drawn(200);
  // Bytes 10, total 11, percentage 7, rate 13, time left 12 and objects 27 add up to 80, one more
  // than an 80-column terminal allows.
  EXPECT_EQ(80u, full.size()) << full;
  for (int columns : {80, 60, 40, 20, 12, 2}) {
    std::string got = drawn(columns);
    EXPECT_LE(got.size(), static_cast<size_t>(columns - 1)) << columns << ": " << got;
    EXPECT_EQ(std::string::npos, got.find('\n')) << columns << ": " << got;
    // From 12 columns on, the limit is at least 11 and the ten columns of the bytes done fit
    // whole; at 2 columns they are cut to one.
    if (columns >= 12) {
      EXPECT_EQ(0u, got.find("  48.0 MiB")) << columns << ": " << got;
    }
  }
  // An unknown width counts as 80 columns.
  EXPECT_EQ(drawn(80), drawn(0));
  EXPECT_EQ(drawn(80), drawn(-1));
  // The limit is 79 here, so the rate, which ranks lowest, has been dropped.
  EXPECT_EQ(std::string::npos, drawn(80).find("MiB/s"));
}

TEST(Progress, FormatsBytesAndDurations) {
  struct Bytes {
    double bytes;
    std::string want;
  };
  // Several values sit close to a threshold: 10229 bytes are 9.989 KiB and keep two decimals,
  // 10235 are 9.995 and get one. 1048064 bytes are exactly 1023.5 KiB and move on to MiB, while
  // one byte less still prints as 1023 KiB.
  const Bytes bytes[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10229, "9.99 KiB"},
      {10235, "10.0 KiB"},
      {102349, "100 KiB"},
      {1048063, "1023 KiB"},
      {1048064, "1.00 MiB"},
      {1.5 * kGiB, "1.50 GiB"},
      {5e18, "4.34 EiB"},
  };
  for (const Bytes& b : bytes) EXPECT_EQ(b.want, Progress::FormatBytes(b.bytes)) << b.bytes;

  struct Duration {
    uint64_t seconds;
    std::string want;
  };
  // 3599 and 3600 lie on either side of the switch to hours. Hours are not padded and may grow
  // past two digits.
  const Duration durations[] = {
      {0, "0:00"},       {9, "0:09"},         {61, "1:01"},          {3599, "59:59"},
      {3600, "1:00:00"}, {36061, "10:01:01"}, {360000, "100:00:00"},
  };
  for (const Duration& d : durations)
    EXPECT_EQ(d.want, Progress::FormatDuration(d.seconds)) << d.seconds;
}

// Runs `body` with standard error sent into a pipe; returns what reached it.
template <typename F>
std::string CaptureStderr(F body) {
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  // Non-blocking, so the read loop ends at an empty pipe even if something still holds a write end
  // open.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  // Nothing reads the pipe until `body` returns, so its output must fit in the pipe's buffer or
  // the writes would block.
  body();
  dup2(saved, 2);
  close(saved);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return got;
}

TEST(Progress, ConsoleLoggerErasesTheLineBeforeItsOwnAndTheAuditLogIsUntouched) {
  int audit_pipe[2];
  ASSERT_EQ(0, pipe(audit_pipe));
  int64_t now = 0;
  const std::string got = CaptureStderr([&] {
    // The writer from ForStderr is kept, so the line really goes to descriptor 2; the clock and
    // the width are replaced because a pipe has no width and the timing must be fixed.
    Progress::Options o = Progress::ForStderr(true);
    o.now_ms = [&now] { return now; };
    o.columns = [] { return 80; };
    InstallProgress(std::make_unique<Progress>(o));
    Progress* p = CurrentProgress();
    ASSERT_NE(nullptr, p);
    Logger console(2, /*colour=*/false);
    Logger audit(audit_pipe[1], /*colour=*/false, /*owns_fd=*/true, Logger::Controls::kOneLine);
    p->AddTotal(kMiB);
    now = 1000;
    p->Tick();
    audit.Info("to the audit log");  // the line stays
    console.Info("first");
    // The clock still stands at 1000, so this puts the same text back instead of refreshing it;
    // that is why `line` occurs twice in the wanted output.
    p->Tick();
    console.Raw("raw text\n");
    console.Warn("second");  // nothing drawn since the raw text: nothing to erase
    // This destroys the meter, so `p` must not be used from here on. The line is already off the
    // terminal, and no erase is expected before "after".
    InstallProgress(nullptr);
    console.Info("after");
  });
  EXPECT_EQ(nullptr, CurrentProgress());
  const std::string line = "\r       0 B / 1.00 MiB     0%        0 B/s   -:-- left\033[K";
  // The logger lines carry their time; compare them by shape.
  const std::string want_shape = line + "\r\033[K" + "[INFO] - first\n" + line + "\r\033[K" +
                                 "raw text\n" + "[WARN] - second\n" + "[INFO] - after\n";
  std::string shape;
  // Each pass finds the " - [" in front of a level, copies what comes before the 19-character
  // time, then the rest of that line from the bracket on. Redraws, erases and raw text ahead of a
  // time stamp are kept this way, so their order is compared too.
  for (size_t pos = 0; pos < got.size();) {
    const size_t stamp = got.find(" - [", pos);
    if (stamp == std::string::npos) {
      shape += got.substr(pos);
      break;
    }
    // Drop the "YYYY/MM/DD HH:MM:SS - " before the level.
    shape += got.substr(pos, stamp - 19 - pos);
    const size_t end = got.find('\n', stamp) + 1;
    shape += got.substr(stamp + 3, end - (stamp + 3));
    pos = end;
  }
  EXPECT_EQ(want_shape, shape) << got;

  std::string audit_text;
  char buf[256];
  ssize_t n = read(audit_pipe[0], buf, sizeof buf);
  if (n > 0) audit_text.assign(buf, static_cast<size_t>(n));
  close(audit_pipe[0]);
  EXPECT_EQ(std::string::npos, audit_text.find('\r')) << audit_text;
  EXPECT_EQ(std::string::npos, audit_text.find('\033')) << audit_text;
  EXPECT_NE(std::string::npos, audit_text.find("[INFO] - to the audit log\n")) << audit_text;
}

}  // namespace
}  // namespace rerizad
