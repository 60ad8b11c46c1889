// Work that would hold the event loop up (hashing a large body, reading a
// downloaded range back) runs on one thread of its own, one job after another
// in the order given; each job's completion handler runs back on the loop's
// thread. Jobs must touch nothing the loop's thread touches until their
// completion handler has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util/fd.h"

namespace rerizad::storage {

class Worker {
 public:
  Worker();
  // Waits for the job that is running; queued jobs are dropped unrun and
  // their completion handlers never run.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `job` to run on the worker's thread (started on first use);
  // `done` runs from RunCompleted once `job` has returned.
  void Submit(std::function<void()> job, std::function<void()> done);
  // Readable while finished jobs wait for their completion handlers.
  int ready_fd() const { return ready_.get(); }
  // Runs the completion handlers of the jobs that finished, in order;
  // returns how many ran.
  int RunCompleted();
  // Jobs submitted whose completion handler has not run yet.
  size_t Outstanding() const { return outstanding_; }

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  void Loop();

  UniqueFd ready_;  // eventfd
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queued_;
  std::deque<std::function<void()>> finished_;
  bool stopping_ = false;
  std::thread thread_;
  size_t outstanding_ = 0;  // loop thread only
};

}  // namespace rerizad::storage
