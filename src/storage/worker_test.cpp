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

// On one thread, jobs run off the caller's thread one after another; their
// completions run on the caller's thread, in the order the jobs were given,
// only from RunCompleted.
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

// Runs the completions until nothing is outstanding, ten seconds at most.
void Drain(Worker& worker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.Outstanding() > 0 && std::chrono::steady_clock::now() < deadline) {
    worker.RunCompleted();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Jobs of no lane run at once, as many as the pool has threads: each of
// these waits until all four have begun, which one thread alone, or two,
// could never see.
TEST(Worker, JobsOfNoLaneRunAtOnce) {
  Worker worker(4);
  std::atomic<int> begun{0};
  std::atomic<int> saw_all{0};
  for (int i = 0; i < 4; ++i) {
    worker.Submit(
        [&] {
          ++begun;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (begun.load() < 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
          if (begun.load() == 4) ++saw_all;
        },
        nullptr);
  }
  Drain(worker);
  EXPECT_EQ(saw_all.load(), 4);
  EXPECT_EQ(worker.Threads(), 4u);
}

// The jobs of a lane run one after another in the order given, however many
// threads the pool has and whatever else runs beside them.
TEST(Worker, EachLaneKeepsItsOrderAcrossThreads) {
  Worker worker(8);
  constexpr int kLanes = 3;
  constexpr int kJobs = 200;
  std::vector<Lane> lanes;
  for (int l = 0; l < kLanes; ++l) lanes.push_back(worker.NewLane());
  std::vector<std::vector<int>> ran(kLanes);  // each touched by its own lane's jobs
  std::atomic<int> in_lane[kLanes] = {};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kJobs; ++i) {
    for (int l = 0; l < kLanes; ++l) {
      worker.Submit(
          [&, l, i] {
            if (++in_lane[l] > 1) overlapped = true;
            ran[l].push_back(i);
            --in_lane[l];
          },
          nullptr, lanes[l]);
    }
    worker.Submit([] { std::this_thread::yield(); }, nullptr);  // no lane, in between
  }
  Drain(worker);
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  for (int l = 0; l < kLanes; ++l) EXPECT_EQ(ran[l], expected) << "lane " << l;
  EXPECT_LE(worker.Threads(), 8u);
}

// No more threads than the limit, and none more than the jobs need.
TEST(Worker, ThreadsStartAsJobsNeedThemUpToTheLimit) {
  Worker one_job(8);
  one_job.Submit([] {}, nullptr);
  Drain(one_job);
  one_job.Submit([] {}, nullptr);
  Drain(one_job);
  EXPECT_EQ(one_job.Threads(), 1u);  // one job at a time needs one thread

  Worker many(2);
  for (int i = 0; i < 50; ++i)
    many.Submit([] { std::this_thread::sleep_for(std::chrono::microseconds(100)); }, nullptr);
  Drain(many);
  EXPECT_EQ(many.Threads(), 2u);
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
