// Work that would hold the event loop up (hashing a large body, reading a
// downloaded span back) runs on a pool of threads of its own; each job's
// completion handler runs back on the loop's thread. Jobs are independent
// and run at once, as many as the pool has threads, unless they are given
// the same lane: the jobs of one lane run one after another, in the order
// given. Jobs must touch nothing the loop's thread touches until their
// completion handler has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace rerizad::storage {

// Jobs of one lane run in order; kAnyLane is no lane.
using Lane = uint64_t;
constexpr Lane kAnyLane = 0;

// The cores this process may run on, at least 1.
size_t OnlineCores();

class Worker {
 public:
  // At most `max_threads` (at least 1) threads, started as jobs need them.
  explicit Worker(size_t max_threads = 1);
  // Waits for the jobs that are running; queued jobs are dropped unrun and
  // their completion handlers never run.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // From now on at most `n` (at least 1) threads run jobs; threads already
  // started stay.
  void SetMaxThreads(size_t n);
  // A lane of its own for a sequence of jobs.
  Lane NewLane() { return next_lane_++; }

  // Queues `job` to run on a thread of the pool, after the jobs of its
  // `lane` queued before it; `done` runs from RunCompleted once `job` has
  // returned.
  void Submit(std::function<void()> job, std::function<void()> done, Lane lane = kAnyLane);
  // Readable while finished jobs wait for their completion handlers.
  int ready_fd() const { return ready_.get(); }
  // Runs the completion handlers of the jobs that finished, in the order
  // they finished; returns how many ran.
  int RunCompleted();
  // Jobs submitted whose completion handler has not run yet.
  size_t Outstanding() const { return outstanding_; }
  // Threads started so far.
  size_t Threads() const { return threads_.size(); }

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
    Lane lane = kAnyLane;
  };
  void Loop();
  // The first queued job whose lane is free; end() when none is. Under mu_.
  std::deque<Job>::iterator NextRunnable();

  UniqueFd ready_;  // eventfd
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queued_;
  std::set<Lane> busy_lanes_;  // lanes with a job running
  std::deque<std::function<void()>> finished_;
  bool stopping_ = false;
  // Loop thread only.
  std::vector<std::thread> threads_;
  size_t max_threads_;
  size_t outstanding_ = 0;
  Lane next_lane_ = 1;
};

}  // namespace rerizad::storage
