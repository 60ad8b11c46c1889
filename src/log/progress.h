// The progress line: one status line on the terminal while a transfer runs,
// with bytes done and total, rate, time left and, for trees, objects done:
//
//   "  48.0 MiB / 1.00 GiB    4%   23.4 MiB/s   0:41 left   3/1000 objects"
//
// While a tree copy's walk or listing still goes on, the totals are only what
// was found so far: the line then shows no total, percentage or time left,
// and the objects found so far are marked as a lower bound:
//
//   "  48.0 MiB   23.4 MiB/s   3/120+ objects, counting"
//
// It appears once a transfer has run for a second, is refreshed at most ten
// times a second, and is erased before any log line reaches standard error
// and at the end. Drawn with "\r", the text and "\033[K" (erase to the end of
// the line); never longer than the terminal width minus one column, so it
// never wraps. Used from the main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace rerizad {

class Progress {
 public:
  struct Options {
    bool enabled = false;                           // stderr is a terminal and debug is off
    std::function<int64_t()> now_ms;                // monotonic milliseconds (tests pass a fake)
    std::function<void(const std::string&)> write;  // raw bytes to the terminal (stderr)
    std::function<int()> columns;                   // terminal width; <= 0 when unknown (use 80)
  };

  // Options for the terminal on standard error: the monotonic clock, writes to
  // descriptor 2 and its width as the terminal reports it.
  static Options ForStderr(bool enabled);

  explicit Progress(Options options);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Totals as they become known (a listing page adds its objects' sizes): bytes and objects.
  void AddTotal(uint64_t bytes, uint64_t objects = 0);
  // Bytes moved; a negative value takes back bytes of an attempt that is sent again.
  void AddDone(int64_t bytes);
  void ObjectDone();  // one object (file) finished
  // A walk or listing that finds the objects begins: until TotalsKnown, the
  // totals may still grow. Starts no clock: the line appears with figures.
  void BeginCounting();
  void TotalsKnown();  // the walk or listing ended: nothing more is added
  bool Counting() const { return counting_; }
  // Redraws when due: not before ~1 s after the first AddTotal/AddDone, then at most every 100 ms.
  // Called often (on every body chunk and from the event loop at least every 100 ms).
  // Right after an Erase it puts the line back at once, with its last figures
  // when new ones are not due yet.
  void Tick();
  void Erase();   // removes the line if shown (before a log line); the next Tick redraws it
  void Finish();  // erases for good; later calls draw nothing

  // Whether the line is on the terminal now. Safe to read from a signal handler.
  bool Shown() const { return shown_.load(std::memory_order_relaxed); }

  // What a line shows; FormatLine lays it out in at most `width` columns.
  struct Figures {
    uint64_t done = 0;   // bytes
    uint64_t total = 0;  // bytes; 0 when unknown
    double rate = -1;    // bytes per second; < 0 when not measured yet
    uint64_t objects_done = 0;
    uint64_t objects_total = 0;  // objects are shown when more than one, or counting
    bool counting = false;       // the totals are those found so far, not final
  };
  static std::string FormatLine(const Figures& f, int width);

  // "512 B", "9.99 KiB", "48.0 MiB", "1.00 GiB", ...
  static std::string FormatBytes(double bytes);
  // Seconds as "M:SS" or "H:MM:SS".
  static std::string FormatDuration(uint64_t seconds);

 private:
  void Start();
  void Sample(int64_t now);
  double Rate(int64_t now) const;
  Figures Current(int64_t now) const;
  void Draw(const std::string& text, int64_t now);

  Options options_;
  bool started_ = false;
  bool counting_ = false;
  bool finished_ = false;
  int64_t start_ms_ = 0;
  int64_t drawn_ms_ = 0;  // when the figures last changed on the terminal
  bool ever_drawn_ = false;
  std::string last_text_;  // the line as last drawn
  std::atomic<bool> shown_{false};

  uint64_t total_bytes_ = 0;
  uint64_t total_objects_ = 0;
  int64_t done_ = 0;    // net bytes: taken back bytes are subtracted
  uint64_t moved_ = 0;  // every byte that went over the wire, for the rate
  uint64_t objects_done_ = 0;
  struct Point {
    int64_t ms;
    uint64_t moved;
  };
  std::deque<Point> samples_;  // moved bytes over the last few seconds
};

// The process-wide meter, or nullptr when none was installed (not a terminal, debug on).
Progress* CurrentProgress();
void InstallProgress(std::unique_ptr<Progress> p);  // start-up installs it when enabled

// The meter for a transfer that writes its data to standard output: as
// CurrentProgress, but nullptr when standard output is a terminal too, where
// the line would tear the data apart.
Progress* ProgressBesideStdout();

}  // namespace rerizad
