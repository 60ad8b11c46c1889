#include "storage/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/transport.h"

namespace rerizad::storage {
namespace {

// Jobs run off the caller's thread one after another; their completions run
// on the caller's thread, in the order the jobs were given, only from
// RunCompleted.
TEST(Worker, JobsRunInOrderElsewhereAndCompleteOnTheLoopThread) {
  Worker worker;
  const std::thread::id loop = std::this_thread::get_id();
  std::vector<int> ran;       // written by the jobs
  std::vector<int> finished;  // written by the completions
  std::atomic<bool> job_on_loop_thread{false};
  bool done_off_loop_thread = false;
  for (int i = 0; i < 20; ++i) {
    worker.Submit(
        [&, i] {
          if (std::this_thread::get_id() == loop) job_on_loop_thread = true;
          ran.push_back(i);
        },
        [&, i] {
          if (std::this_thread::get_id() != loop) done_off_loop_thread = true;
          finished.push_back(i);
        });
  }
  EXPECT_EQ(worker.Outstanding(), 20u);
  EXPECT_TRUE(finished.empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.Outstanding() > 0 && std::chrono::steady_clock::now() < deadline) {
    worker.RunCompleted();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(finished, expected);
  EXPECT_FALSE(job_on_loop_thread);
  EXPECT_FALSE(done_off_loop_thread);
  EXPECT_EQ(worker.RunCompleted(), 0);
}

// A completion may hand the worker the next job.
TEST(Worker, CompletionSubmitsTheNextJob) {
  Worker worker;
  int chain = 0;
  std::function<void()> next = [&] {
    if (++chain < 5) worker.Submit([] {}, next);
  };
  worker.Submit([] {}, next);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.Outstanding() > 0 && std::chrono::steady_clock::now() < deadline)
    worker.RunCompleted();
  EXPECT_EQ(chain, 5);
}

// A job's own captures are gone by the time its completion runs, so the
// last hold on an object is never let go on the worker's thread.
TEST(Worker, JobReleasesWhatItHoldsBeforeItsCompletion) {
  Worker worker;
  auto token = std::make_shared<int>(0);
  long holders_at_completion = -1;
  worker.Submit([token] { ++*token; },
                [&holders_at_completion, token] { holders_at_completion = token.use_count(); });
  token.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.Outstanding() > 0 && std::chrono::steady_clock::now() < deadline)
    worker.RunCompleted();
  // Only the completion's own copy is left.
  EXPECT_EQ(holders_at_completion, 1);
}

// Dropping the worker waits for the running job and drops the queued ones
// unrun, without running any completion.
TEST(Worker, DestructionWaitsForTheRunningJobAndDropsTheRest) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  int completed = 0;
  std::thread releaser;
  {
    Worker worker;
    worker.Submit(
        [&, released] {
          started.set_value();
          released.wait();
          ++ran;
        },
        [&] { ++completed; });
    for (int i = 0; i < 3; ++i) worker.Submit([&] { ++ran; }, [&] { ++completed; });
    started.get_future().wait();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(completed, 0);
}

// Signals are for the loop's thread: the worker's thread blocks them all.
TEST(Worker, ItsThreadBlocksSignals) {
  Worker worker;
  std::atomic<int> int_blocked{-1};
  std::atomic<int> term_blocked{-1};
  worker.Submit(
      [&] {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        int_blocked = sigismember(&mask, SIGINT);
        term_blocked = sigismember(&mask, SIGTERM);
      },
      nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.Outstanding() > 0 && std::chrono::steady_clock::now() < deadline)
    worker.RunCompleted();
  EXPECT_EQ(int_blocked.load(), 1);
  EXPECT_EQ(term_blocked.load(), 1);
  // The caller's own mask is as it was.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

// The transport counts offloaded jobs as pending and a finished job ends
// its wait early, with no exchange running.
TEST(TransportOffload, FinishedJobEndsTheWait) {
  Transport transport(TransportOptions{});
  bool done = false;
  transport.Offload([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                    [&] { done = true; });
  EXPECT_EQ(transport.Pending(), 1u);
  const auto start = std::chrono::steady_clock::now();
  while (!done) transport.RunOnce(30000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(transport.Pending(), 0u);
}

}  // namespace
}  // namespace rerizad::storage
