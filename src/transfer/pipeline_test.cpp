// The pipeline on a stand-in loop whose every turn ends one running step,
// the one the test chooses, so that steps end in any order.
#include "transfer/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rerizad {
namespace {

class FakeLoop : public Pipeline::Loop {
 public:
  struct Running {
    int id;
    Pipeline::StepDone done;
  };
  // Chooses which of the running steps (in start order) ends on this turn.
  using Pick = std::function<size_t(const std::vector<Running>&)>;

  explicit FakeLoop(Pick pick) : pick_(std::move(pick)) {}

  std::map<int, Error> errors;      // the failures of steps, by number; others succeed
  std::vector<std::string> events;  // "start 3", "end 3", "report 3", ... as they happen
  size_t most_running = 0;
  // Run when a step starts and just before it ends.
  std::function<void(int)> on_start, on_end;

  // A step numbered `id`: it runs until a turn of the loop ends it.
  Pipeline::Step Step(int id) {
    return [this, id](Pipeline::StepDone done) {
      events.push_back("start " + std::to_string(id));
      running_.push_back({id, std::move(done)});
      most_running = std::max(most_running, running_.size());
      if (on_start) on_start(id);
    };
  }

  // Work beside the steps (a listing page): run by a turn when no step runs.
  void Beside(std::function<void()> fn) { beside_.push_back(std::move(fn)); }

  void RunOnce(int) override {
    if (running_.empty()) {
      if (!beside_.empty()) {
        std::function<void()> fn = std::move(beside_.front());
        beside_.pop_front();
        events.push_back("beside");
        fn();
        return;
      }
      // A pipeline that waits with nothing to wait for would spin forever.
      if (++idle_turns_ > 100000) {
        std::fprintf(stderr, "the pipeline waits while nothing runs\n");
        std::abort();
      }
      return;
    }
    const size_t i = pick_(running_);
    Running r = std::move(running_.at(i));
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    events.push_back("end " + std::to_string(r.id));
    if (on_end) on_end(r.id);
    const auto failed = errors.find(r.id);
    r.done({failed == errors.end() ? nullptr : failed->second,
            [this, id = r.id] { events.push_back("report " + std::to_string(id)); }});
  }

  size_t Pending() const override { return running_.size() + beside_.size(); }

  size_t running() const { return running_.size(); }

  // The numbers of the events of one kind ("start", "end", "report"), in order.
  std::vector<int> Numbers(const std::string& kind) const {
    std::vector<int> out;
    const std::string prefix = kind + " ";
    for (const std::string& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(std::stoi(e.substr(prefix.size())));
    return out;
  }

 private:
  Pick pick_;
  std::vector<Running> running_;
  std::deque<std::function<void()>> beside_;
  int idle_turns_ = 0;
};

size_t Oldest(const std::vector<FakeLoop::Running>&) { return 0; }
size_t Newest(const std::vector<FakeLoop::Running>& r) { return r.size() - 1; }

// Ends the running step that comes first in `order`; the oldest if none does.
FakeLoop::Pick InOrder(std::vector<int> order) {
  return [order](const std::vector<FakeLoop::Running>& running) -> size_t {
    for (int id : order)
      for (size_t i = 0; i < running.size(); ++i)
        if (running[i].id == id) return i;
    return 0;
  };
}

// A fixed pseudo-random choice.
FakeLoop::Pick Shuffled() {
  auto state = std::make_shared<unsigned>(12345u);
  return [state](const std::vector<FakeLoop::Running>& running) -> size_t {
    *state = *state * 1103515245u + 12345u;
    return (*state >> 16) % running.size();
  };
}

std::vector<int> Count(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(Pipeline, ReportsInAddOrderWhateverTheEndOrder) {
  struct Case {
    const char* name;
    FakeLoop::Pick pick;
    int jobs;
    bool out_of_order;  // the steps end in another order than they started
  };
  const Case cases[] = {
      {"oldest first", Oldest, 4, false},
      {"newest first", Newest, 4, true},
      {"shuffled", Shuffled(), 4, true},
      {"shuffled, many jobs", Shuffled(), 16, true},
  };
  const int steps = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop loop(c.pick);
    Pipeline pipeline(&loop, c.jobs);
    for (int i = 0; i < steps; ++i) EXPECT_EQ(pipeline.Add(loop.Step(i)), nullptr);
    EXPECT_EQ(pipeline.Finish(), nullptr);
    EXPECT_EQ(pipeline.failed(), 0);
    EXPECT_EQ(loop.Numbers("start"), Count(steps));
    EXPECT_EQ(loop.Numbers("end") != Count(steps), c.out_of_order);
    EXPECT_EQ(loop.Numbers("report"), Count(steps));
  }
}

TEST(Pipeline, NeverMoreStepsRunningThanJobs) {
  for (int jobs : {1, 2, 3, 8, 50}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    FakeLoop loop(Shuffled());
    Pipeline pipeline(&loop, jobs);
    EXPECT_EQ(pipeline.jobs(), jobs);
    for (int i = 0; i < 30; ++i) pipeline.Add(loop.Step(i));
    EXPECT_EQ(pipeline.Finish(), nullptr);
    EXPECT_EQ(loop.most_running, static_cast<size_t>(std::min(jobs, 30)));
    EXPECT_EQ(loop.Numbers("report"), Count(30));
  }
}

TEST(Pipeline, JobsBelowOneMeanOne) {
  for (int jobs : {0, -3}) {
    FakeLoop loop(Newest);
    Pipeline pipeline(&loop, jobs);
    EXPECT_EQ(pipeline.jobs(), 1);
    for (int i = 0; i < 3; ++i) pipeline.Add(loop.Step(i));
    pipeline.Finish();
    EXPECT_EQ(loop.most_running, 1u);
  }
}

// Steps that send several requests at once take the free slots beyond their
// own; the steps and those slots together stay within `jobs`.
TEST(Pipeline, StepsAndExtraSlotsStayWithinJobs) {
  const int jobs = 5;
  FakeLoop loop(Shuffled());
  Pipeline pipeline(&loop, jobs);
  std::map<int, int> extra;  // slots each running step holds beyond its own
  int held = 0, most_busy = 0, taken = 0, refused = 0;
  loop.on_start = [&](int id) {
    // Up to three parts at once: two slots beyond the step's own.
    for (int k = 0; k < 2; ++k) {
      if (!pipeline.TryTakeSlot()) {
        ++refused;
        break;
      }
      ++extra[id];
      ++held;
      ++taken;
    }
    most_busy = std::max(most_busy, static_cast<int>(loop.running()) + held);
  };
  loop.on_end = [&](int id) {
    for (; extra[id] > 0; --extra[id], --held) pipeline.GiveSlot();
  };
  for (int i = 0; i < 40; ++i) pipeline.Add(loop.Step(i));
  EXPECT_EQ(pipeline.Finish(), nullptr);
  EXPECT_EQ(most_busy, jobs);
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(loop.Numbers("report"), Count(40));
  // Every slot is free again.
  for (int i = 0; i < jobs; ++i) EXPECT_TRUE(pipeline.TryTakeSlot());
  EXPECT_FALSE(pipeline.TryTakeSlot());
}

TEST(Pipeline, OneJobReportsEachStepBeforeTheNextStarts) {
  FakeLoop loop(Newest);
  Pipeline pipeline(&loop, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pipeline.Add(loop.Step(i)), nullptr);
    // Reported already, inside Add.
    ASSERT_FALSE(loop.events.empty());
    EXPECT_EQ(loop.events.back(), "report " + std::to_string(i));
  }
  EXPECT_EQ(pipeline.Finish(), nullptr);
  EXPECT_EQ(loop.events, (std::vector<std::string>{"start 0", "end 0", "report 0", "start 1",
                                                   "end 1", "report 1", "start 2", "end 2",
                                                   "report 2", "start 3", "end 3", "report 3"}));
}

TEST(Pipeline, OneJobStopsAtOnceAtAFailure) {
  FakeLoop loop(Newest);
  const Error e1 = NewError("step 1 failed");
  loop.errors[1] = e1;
  Pipeline pipeline(&loop, 1);
  EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
  EXPECT_EQ(pipeline.Add(loop.Step(1)), e1);
  EXPECT_EQ(pipeline.Add(loop.Step(2)), e1);
  EXPECT_EQ(pipeline.Finish(), e1);
  EXPECT_EQ(loop.Numbers("start"), (std::vector<int>{0, 1}));
  EXPECT_EQ(loop.Numbers("report"), (std::vector<int>{0, 1}));
}

// Step 2 fails first in time, step 1 first in order: the run stops when
// step 1 is reported, with its failure. Steps 3 and 4, started meanwhile,
// still end and are reported; no later step starts.
TEST(Pipeline, FirstFailureInOrderStopsTheRun) {
  FakeLoop loop(InOrder({2, 1, 0, 4, 3}));
  const Error e1 = NewError("step 1 failed");
  const Error e2 = NewError("step 2 failed");
  loop.errors = {{1, e1}, {2, e2}};
  Pipeline pipeline(&loop, 3);
  EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
  EXPECT_EQ(pipeline.Add(loop.Step(1)), nullptr);
  EXPECT_EQ(pipeline.Add(loop.Step(2)), nullptr);
  // Waiting for a slot, step 2 ends with its failure: whatever comes before
  // it, the run fails at or before step 2, so step 3 never starts.
  EXPECT_EQ(pipeline.Add(loop.Step(3)), e2);
  EXPECT_EQ(pipeline.Add(loop.Step(4)), e2);
  EXPECT_EQ(pipeline.AddDone({nullptr, [&] { loop.events.push_back("report 7"); }}), e2);
  EXPECT_EQ(pipeline.failure(), nullptr);  // nothing reported yet
  EXPECT_EQ(loop.running(), 2u);

  // Steps 1 and 0 in flight end and are reported; step 1 fails first in order.
  EXPECT_EQ(pipeline.Finish(), e1);
  EXPECT_EQ(pipeline.failure(), e1);
  EXPECT_EQ(loop.Numbers("start"), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(loop.Numbers("end"), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(loop.Numbers("report"), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pipeline.failed(), 2);
  EXPECT_FALSE(pipeline.TryTakeSlot());
}

TEST(Pipeline, AStepGivenUpForAnotherFailureNeverStandsForIt) {
  // Step 0 is a big transfer in flight; step 1 fails first; step 0 then
  // gives up. The run's failure is step 1's, though step 0 comes first.
  FakeLoop loop(InOrder({1, 0}));
  const Error e1 = NewError("step 1 failed");
  loop.errors = {{0, Pipeline::Cancelled()}, {1, e1}};
  Pipeline pipeline(&loop, 2);
  bool stopped_when_0_ended = false;
  loop.on_end = [&](int id) {
    if (id == 0) stopped_when_0_ended = pipeline.stopped();
  };
  EXPECT_FALSE(pipeline.stopped());
  EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
  EXPECT_EQ(pipeline.Add(loop.Step(1)), nullptr);
  EXPECT_EQ(pipeline.Finish(), e1);
  EXPECT_TRUE(stopped_when_0_ended);
  EXPECT_TRUE(pipeline.stopped());
  EXPECT_EQ(pipeline.failed(), 2);

  // Given up alone (nothing else failed), it does not stop the run either.
  FakeLoop alone(Oldest);
  alone.errors = {{0, Pipeline::Cancelled()}};
  Pipeline other(&alone, 2);
  EXPECT_EQ(other.Add(alone.Step(0)), nullptr);
  EXPECT_EQ(other.Add(alone.Step(1)), nullptr);
  EXPECT_EQ(other.Finish(), nullptr);
}

TEST(Pipeline, CountedFailuresLetTheRunGoOn) {
  FakeLoop loop(Shuffled());
  loop.errors = {{1, NewError("one")}, {4, NewError("four")}, {9, NewError("nine")}};
  Pipeline pipeline(&loop, 3, /*stop_at_failure=*/false);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pipeline.Add(loop.Step(i)), nullptr);
  EXPECT_EQ(pipeline.Finish(), nullptr);
  EXPECT_EQ(pipeline.failure(), nullptr);
  EXPECT_EQ(pipeline.failed(), 3);
  EXPECT_EQ(loop.Numbers("start"), Count(10));
  EXPECT_EQ(loop.Numbers("report"), Count(10));
}

TEST(Pipeline, DoneOutcomesKeepTheirPlace) {
  FakeLoop loop(Newest);
  Pipeline pipeline(&loop, 3);
  const auto line = [&](const char* text) {
    return [&loop, text] { loop.events.push_back(text); };
  };
  EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
  EXPECT_EQ(pipeline.AddDone({nullptr, line("report A")}), nullptr);
  EXPECT_EQ(pipeline.Add(loop.Step(1)), nullptr);
  EXPECT_EQ(pipeline.AddDone({nullptr, line("report B")}), nullptr);
  EXPECT_EQ(pipeline.AddDone({nullptr, nullptr}), nullptr);  // nothing to report
  EXPECT_EQ(pipeline.Finish(), nullptr);
  std::vector<std::string> reports;
  for (const std::string& e : loop.events)
    if (e.rfind("report", 0) == 0) reports.push_back(e);
  EXPECT_EQ(reports, (std::vector<std::string>{"report 0", "report A", "report 1", "report B"}));
  EXPECT_EQ(loop.Numbers("end"), (std::vector<int>{1, 0}));
}

TEST(Pipeline, DoneFailureStopsTheRunInItsPlace) {
  {
    SCOPED_TRACE("behind a running step");
    FakeLoop loop(Newest);
    const Error refused = NewError("refused");
    Pipeline pipeline(&loop, 3);
    EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
    // Step 0 is not reported yet, but nothing after the refusal may start.
    EXPECT_EQ(pipeline.AddDone({refused, nullptr}), refused);
    EXPECT_EQ(pipeline.Add(loop.Step(1)), refused);
    EXPECT_EQ(pipeline.failure(), nullptr);
    EXPECT_EQ(pipeline.Finish(), refused);
    EXPECT_EQ(pipeline.failed(), 1);
    EXPECT_EQ(loop.Numbers("start"), (std::vector<int>{0}));
    EXPECT_EQ(loop.Numbers("report"), (std::vector<int>{0}));
  }
  {
    SCOPED_TRACE("first in line");
    FakeLoop loop(Newest);
    const Error refused = NewError("refused");
    Pipeline pipeline(&loop, 3);
    EXPECT_EQ(pipeline.AddDone({refused, nullptr}), refused);
    EXPECT_EQ(pipeline.Add(loop.Step(0)), refused);
    EXPECT_EQ(pipeline.Finish(), refused);
    EXPECT_TRUE(loop.Numbers("start").empty());
  }
}

TEST(Pipeline, Slots) {
  FakeLoop loop(Oldest);
  Pipeline pipeline(&loop, 2);

  // Without steps: `jobs` slots, then none until one is given back.
  EXPECT_TRUE(pipeline.TryTakeSlot());
  EXPECT_TRUE(pipeline.TryTakeSlot());
  EXPECT_FALSE(pipeline.TryTakeSlot());
  pipeline.GiveSlot();
  EXPECT_TRUE(pipeline.TryTakeSlot());
  EXPECT_FALSE(pipeline.TryTakeSlot());

  // A step waits until work beside the steps gives a slot back.
  loop.Beside([&] { pipeline.GiveSlot(); });
  EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
  EXPECT_EQ(loop.events, (std::vector<std::string>{"beside", "start 0"}));
  EXPECT_FALSE(pipeline.TryTakeSlot());

  // TakeSlot moves the loop until the step ends and frees its slot.
  pipeline.TakeSlot();
  EXPECT_EQ(loop.events, (std::vector<std::string>{"beside", "start 0", "end 0", "report 0"}));
  EXPECT_FALSE(pipeline.TryTakeSlot());
  pipeline.GiveSlot();
  pipeline.TakeSlot();  // free at once: the loop does not move
  EXPECT_EQ(loop.events.size(), 4u);
  EXPECT_FALSE(pipeline.TryTakeSlot());
  pipeline.GiveSlot();
  pipeline.GiveSlot();
  EXPECT_EQ(pipeline.Finish(), nullptr);
}

// Work started beside the steps (a next listing page) has ended when
// Finish returns.
TEST(Pipeline, FinishWaitsForWorkBesideTheSteps) {
  FakeLoop loop(Oldest);
  Pipeline pipeline(&loop, 2);
  int pages = 0;
  loop.Beside([&] {
    ++pages;
    loop.Beside([&] { ++pages; });
  });
  EXPECT_EQ(pipeline.Add(loop.Step(0)), nullptr);
  EXPECT_EQ(pipeline.Finish(), nullptr);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(loop.Pending(), 0u);
}

// Behind a first step that does not end, the others end and wait to be
// reported; once 64 outcomes per job wait, Add moves the loop instead of
// starting more steps.
TEST(Pipeline, WaitingOutcomesAreBounded) {
  for (int jobs : {2, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    // The newest step other than step 0 ends; step 0 only when it is alone.
    FakeLoop loop([](const std::vector<FakeLoop::Running>& running) -> size_t {
      for (size_t i = running.size(); i-- > 0;)
        if (running[i].id != 0) return i;
      return 0;
    });
    Pipeline pipeline(&loop, jobs);
    const int steps = 500;
    for (int i = 0; i < steps; ++i) EXPECT_EQ(pipeline.Add(loop.Step(i)), nullptr);
    EXPECT_EQ(pipeline.Finish(), nullptr);

    const auto first_end = std::find(loop.events.begin(), loop.events.end(), "end 0");
    ASSERT_NE(first_end, loop.events.end());
    const auto started_before =
        std::count_if(loop.events.begin(), first_end,
                      [](const std::string& e) { return e.rfind("start ", 0) == 0; });
    // Step 0 and the 64 × jobs − 1 steps whose outcomes wait behind it.
    EXPECT_EQ(started_before, 64 * jobs);
    EXPECT_EQ(loop.Numbers("report"), Count(steps));
  }
}

}  // namespace
}  // namespace rerizad
