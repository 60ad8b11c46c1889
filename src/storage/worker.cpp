#include "storage/worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace rerizad::storage {

Worker::Worker() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Worker::~Worker() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queued_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::Submit(std::function<void()> job, std::function<void()> done) {
  if (!thread_.joinable()) {
    // Signals stay with the loop's thread, where the cleanup and the
    // deferral expect them: the worker starts with every signal blocked.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ++outstanding_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(Job{std::move(job), std::move(done)});
  }
  wake_.notify_one();
}

void Worker::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;
      job = std::move(queued_.front());
      queued_.pop_front();
    }
    job.work();
    // What the job holds is let go here, before its completion can run:
    // an object it kept alive is never destroyed on this thread after the
    // loop's thread has dropped its own hold.
    job.work = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_.push_back(std::move(job.done));
    }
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
