/*
 * Keeps a transfer's byte and object counts and turns them into one status line that is redrawn in
 * place. The counting calls only change numbers; Tick does the drawing: it samples the moved
 * bytes, waits out the first second, then gathers Figures through Current and Rate, lays them out
 * with FormatLine and hands the text to Draw. The clock, the writer and the width are functions in
 * Options, so the same logic runs on a real terminal or a fake one. Erase hides the line until a
 * later Tick puts it back; Finish ends all drawing.
 */
#include "log/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace rerizad {

namespace {

constexpr int64_t kFirstDrawMs = 1000;  // a transfer shorter than this shows nothing
constexpr int64_t kRedrawMs = 100;      // at most ten refreshes a second
constexpr int64_t kWindowMs = 5000;     // the rate is measured over this much time
constexpr int kDefaultColumns = 80;
constexpr uint64_t kLongestLeft = uint64_t{100} * 3600;  // a longer time left is shown as unknown

const char kErase[] = "\r\033[K";

std::unique_ptr<Progress>& Installed() {
  static std::unique_ptr<Progress> meter;
  return meter;
}

// Loops because write may take only part of the text; an interrupted call is tried again from the
// same offset.
void WriteStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a terminal that cannot be written to shows nothing
    }
    off += static_cast<size_t>(n);
  }
}

int StderrColumns() {
  struct winsize ws;
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string RightAligned(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

Progress::Options Progress::ForStderr(bool enabled) {
  Options o;
  o.enabled = enabled;
  o.now_ms = MonotonicMs;
  o.write = WriteStderr;
  o.columns = StderrColumns;
  return o;
}

Progress::Progress(Options options) : options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = MonotonicMs;
  // Without a writer the meter is switched off, since calling an empty std::function throws.
  if (!options_.write) options_.enabled = false;
}

// The precision changes where rounding would add a digit: 10235 bytes are 9.995 KiB, which "%.2f"
// would print as "10.00", so "%.1f" takes over and gives "10.0 KiB".
std::string Progress::FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  double v = std::max(bytes, 0.0);
  // 1023.5 and up would print as "1024": the next unit reads better.
  while (v >= 1023.5 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0)
    std::snprintf(buf, sizeof buf, "%.0f B", v);
  else if (v < 9.995)
    std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
  else if (v < 99.95)
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  else
    std::snprintf(buf, sizeof buf, "%.0f %s", v, kUnits[unit]);
  return buf;
}

std::string Progress::FormatDuration(uint64_t seconds) {
  char buf[40];
  if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  }
  return buf;
}

std::string Progress::FormatLine(const Figures& f, int width) {
  if (width <= 0) return "";
  // Fields in the order shown; `keep` ranks them for a narrow terminal: the
  // lowest rank is dropped first. The bytes done always stay.
  struct Field {
    std::string text;
    int keep;
    const char* gap;  // what comes before it
  };
  constexpr const char* kGap = "   ";
  std::vector<Field> fields;
  // Eight columns hold the longest size a byte count gives, such as "1023 KiB", so the fields
  // after it do not shift as the bytes grow.
  fields.push_back({RightAligned(FormatBytes(static_cast<double>(f.done)), 8), 6, "  "});
  // A total still being counted gives no percentage and no time left.
  const bool known = f.total > 0 && !f.counting;
  if (known) {
    fields.push_back({FormatBytes(static_cast<double>(f.total)), 1, " / "});
    uint64_t percent = 100;
    if (f.done < f.total) {
      const double exact = static_cast<double>(f.done) * 100.0 / static_cast<double>(f.total);
      percent = static_cast<uint64_t>(exact);
    }
    fields.push_back({RightAligned(std::to_string(percent) + "%", 4), 4, kGap});
  }
  if (f.rate >= 0) fields.push_back({RightAligned(FormatBytes(f.rate) + "/s", 10), 0, kGap});
  if (known) {
    std::string left = "-:--";
    if (f.done >= f.total) {
      left = FormatDuration(0);
    } else if (f.rate > 0) {
      // Rounded up: 976 MiB to go at 23.4 MiB/s are 41.7 s, shown as 0:42. The limit is checked on
      // the double before the cast, as a tiny rate can give a value too large for uint64_t.
      double seconds = std::ceil(static_cast<double>(f.total - f.done) / f.rate);
      if (seconds <= kLongestLeft) left = FormatDuration(static_cast<uint64_t>(seconds));
    }
    fields.push_back({left + " left", 3, kGap});
  }
  const std::string objects = std::to_string(f.objects_done) + "/" +
                              std::to_string(f.objects_total);
  if (f.counting) {
    fields.push_back({objects + "+ objects", 2, kGap});
    // The last to go but the bytes: it says why no percentage is shown.
    fields.push_back({"counting", 5, ", "});
  } else if (f.objects_total > 1) {
    fields.push_back({objects + " objects", 2, kGap});
  }

  const size_t limit = static_cast<size_t>(width);
  // Joins the fields and, while the line is too long, drops the one with the lowest `keep` and
  // tries again. A gap belongs to the field after it, so a dropped field takes its separator
  // along. The last field left is cut instead: width 5 gives "  48.".
  for (;;) {
    std::string line;
    for (const Field& field : fields) line += field.gap + field.text;
    if (line.size() <= limit || fields.size() == 1) {
      if (line.size() > limit) line.resize(limit);
      return line;
    }
    auto least = std::min_element(fields.begin(), fields.end(),
                                  [](const Field& a, const Field& b) { return a.keep < b.keep; });
    fields.erase(least);
  }
}

// The first AddTotal or AddDone sets the clock's origin. AddDone calls this before it adds, so the
// first sample lacks those bytes and they count towards the rate.
void Progress::Start() {
  if (started_) return;
  started_ = true;
  start_ms_ = options_.now_ms();
  samples_.push_back({start_ms_, moved_});
}

void Progress::AddTotal(uint64_t bytes, uint64_t objects) {
  Start();
  total_bytes_ += bytes;
  total_objects_ += objects;
}

void Progress::AddDone(int64_t bytes) {
  Start();
  done_ += bytes;
  // done_ stops at zero because Current casts it to unsigned; moved_ only grows, which keeps the
  // subtraction in Rate from wrapping.
  if (done_ < 0) done_ = 0;
  if (bytes > 0) moved_ += static_cast<uint64_t>(bytes);
}

void Progress::ObjectDone() { ++objects_done_; }

void Progress::BeginCounting() { counting_ = true; }

void Progress::TotalsKnown() { counting_ = false; }

void Progress::Sample(int64_t now) {
  // Samples are at least 100 ms apart, so about fifty cover the window however often Tick runs.
  if (samples_.empty() || now - samples_.back().ms >= kRedrawMs) samples_.push_back({now, moved_});
  // The front stays the last sample at or before the window's start.
  while (samples_.size() >= 2 && samples_[1].ms <= now - kWindowMs) samples_.pop_front();
}

// Measures from the oldest sample kept up to now. Returns -1 while no time has passed, which also
// keeps the divisor above zero.
double Progress::Rate(int64_t now) const {
  if (samples_.empty() || now <= samples_.front().ms) return -1;
  const Point& from = samples_.front();
  return static_cast<double>(moved_ - from.moved) * 1000.0 / static_cast<double>(now - from.ms);
}

Progress::Figures Progress::Current(int64_t now) const {
  Figures f;
  f.done = static_cast<uint64_t>(done_);
  f.total = total_bytes_;
  f.rate = Rate(now);
  f.objects_done = objects_done_;
  f.objects_total = total_objects_;
  f.counting = counting_;
  return f;
}

void Progress::Tick() {
  if (!options_.enabled || finished_ || !started_) return;
  const int64_t now = options_.now_ms();
  Sample(now);
  if (now - start_ms_ < kFirstDrawMs) return;
  const bool due = !ever_drawn_ || now - drawn_ms_ >= kRedrawMs;
  if (due) {
    int columns = options_.columns ? options_.columns() : 0;
    if (columns <= 0) columns = kDefaultColumns;
    Draw(FormatLine(Current(now), columns - 1), now);
  } else if (!Shown()) {
    // Back after a log line, with the figures it had.
    options_.write("\r" + last_text_ + "\033[K");
    // drawn_ms_ stays as it was, so putting the old text back does not delay the next refresh.
    shown_ = true;
  }
}

void Progress::Draw(const std::string& text, int64_t now) {
  if (text.empty()) return;
  options_.write("\r" + text + "\033[K");
  last_text_ = text;
  drawn_ms_ = now;
  ever_drawn_ = true;
  shown_ = true;
}

void Progress::Erase() {
  if (!Shown()) return;
  options_.write(kErase);
  shown_ = false;
}

void Progress::Finish() {
  Erase();
  finished_ = true;
}

Progress* CurrentProgress() { return Installed().get(); }

// The meter replaced here is destroyed without erasing its line, and pointers obtained earlier
// from CurrentProgress dangle afterwards.
void InstallProgress(std::unique_ptr<Progress> p) { Installed() = std::move(p); }

Progress* ProgressBesideStdout() {
  if (::isatty(1)) return nullptr;
  return CurrentProgress();
}

}  // namespace rerizad
