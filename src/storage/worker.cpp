#include "storage/worker.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace rerizad::storage {

size_t OnlineCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

Worker::Worker(size_t max_threads)
    : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      max_threads_(std::max<size_t>(1, max_threads)) {}

Worker::~Worker() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queued_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void Worker::SetMaxThreads(size_t n) { max_threads_ = std::max<size_t>(1, n); }

void Worker::Submit(std::function<void()> job, std::function<void()> done, Lane lane) {
  ++outstanding_;
  // One more thread while the jobs not done outnumber the threads: a
  // thread per job that can run, up to the limit.
  if (threads_.size() < max_threads_ && threads_.size() < outstanding_) {
    // Signals stay with the loop's thread, where the cleanup and the
    // deferral expect them: the pool's threads start with every signal
    // blocked.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    threads_.emplace_back([this] { Loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(Job{std::move(job), std::move(done), lane});
  }
  wake_.notify_one();
}

std::deque<Worker::Job>::iterator Worker::NextRunnable() {
  return std::find_if(queued_.begin(), queued_.end(), [this](const Job& job) {
    return job.lane == kAnyLane || !busy_lanes_.contains(job.lane);
  });
}

void Worker::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || NextRunnable() != queued_.end(); });
      if (stopping_) return;
      auto it = NextRunnable();
      job = std::move(*it);
      queued_.erase(it);
      if (job.lane != kAnyLane) busy_lanes_.insert(job.lane);
    }
    job.work();
    // What the job holds is let go here, before its completion can run:
    // an object it kept alive is never destroyed on this thread after the
    // loop's thread has dropped its own hold.
    job.work = nullptr;
    bool freed_lane = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (job.lane != kAnyLane) freed_lane = busy_lanes_.erase(job.lane) > 0;
      finished_.push_back(std::move(job.done));
    }
    // The next job of the lane may wait for this one.
    if (freed_lane) wake_.notify_all();
    const uint64_t one = 1;
    // The counter cannot overflow at one write per job; a failed write only
    // delays the handler to the loop's next turn.
    (void)!::write(ready_.get(), &one, sizeof one);
  }
}

int Worker::RunCompleted() {
  if (outstanding_ == 0) return 0;
  uint64_t count = 0;
  (void)!::read(ready_.get(), &count, sizeof count);
  std::deque<std::function<void()>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished.swap(finished_);
  }
  int ran = 0;
  for (auto& done : finished) {
    --outstanding_;
    ++ran;
    if (done) done();
  }
  return ran;
}

}  // namespace rerizad::storage
