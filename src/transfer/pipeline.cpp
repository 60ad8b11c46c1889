#include "transfer/pipeline.h"

#include "log/progress.h"
#include "storage/client.h"
#include "util/signal_cleanup.h"

namespace rerizad {

namespace {

// Ended steps waiting for an earlier one to be reported, at most; past this
// the walk waits, so that a slow first object does not let the queue grow
// with the size of the tree.
constexpr size_t kMaxWaitingPerJob = 64;

class ClientLoop : public Pipeline::Loop {
 public:
  explicit ClientLoop(storage::Client* client) : client_(client) {}
  void RunOnce(int max_wait_ms) override { client_->RunOnce(max_wait_ms); }
  size_t Pending() const override { return client_->Pending(); }

 private:
  storage::Client* client_;
};

}  // namespace

Pipeline::Pipeline(storage::Client* client, int jobs, bool stop_at_failure)
    : Pipeline(static_cast<Loop*>(nullptr), jobs, stop_at_failure) {
  if (client != nullptr) {
    // As many hashing threads as transfers at once, up to a core each.
    client->UseOffloadThreadsFor(jobs_);
    client_loop_ = std::make_unique<ClientLoop>(client);
    loop_ = client_loop_.get();
  }
}

Pipeline::Pipeline(Loop* loop, int jobs, bool stop_at_failure)
    : loop_(loop), jobs_(jobs < 1 ? 1 : jobs), stop_at_failure_(stop_at_failure) {}

Pipeline::~Pipeline() { Drain(); }

void Pipeline::ReportReady() {
  while (!entries_.empty() && entries_.front()->done) {
    std::shared_ptr<Entry> entry = entries_.front();
    entries_.pop_front();
    if (entry->outcome.report) entry->outcome.report();
    if (entry->outcome.err) {
      ++failed_;
      if (!failure_ && stop_at_failure_ && entry->outcome.err != Cancelled())
        failure_ = entry->outcome.err;
    }
  }
}

void Pipeline::Turn() {
  if (loop_ != nullptr) loop_->RunOnce(100);
  CheckDeferredSignal();
  if (Progress* progress = CurrentProgress()) progress->Tick();
  ReportReady();
}

const Error& Pipeline::Cancelled() {
  static const Error cancelled = NewError("given up: an earlier transfer failed");
  return cancelled;
}

Error Pipeline::Stop() const { return failure_ ? failure_ : stopping_; }

Error Pipeline::Add(const Step& step) {
  const size_t max_entries = kMaxWaitingPerJob * static_cast<size_t>(jobs_);
  ReportReady();
  while (!Stop() && (busy_ >= jobs_ || entries_.size() >= max_entries)) Turn();
  if (Error stop = Stop()) return stop;
  auto entry = std::make_shared<Entry>();
  entries_.push_back(entry);
  ++busy_;
  step([this, entry](Outcome outcome) {
    // A failed step, even one that ended before earlier ones, means the run
    // fails at or before it: nothing after it may start any more.
    if (outcome.err && stop_at_failure_ && !stopping_ && outcome.err != Cancelled())
      stopping_ = outcome.err;
    entry->outcome = std::move(outcome);
    entry->done = true;
    --busy_;
    if (Progress* progress = CurrentProgress()) progress->ObjectDone();
  });
  // With one job a step is reported before the next one starts, as in a
  // plain loop.
  if (jobs_ == 1) Drain();
  ReportReady();
  return Stop();
}

Error Pipeline::AddDone(Outcome outcome) {
  if (Error stop = Stop()) return stop;
  if (outcome.err && stop_at_failure_) stopping_ = outcome.err;
  auto entry = std::make_shared<Entry>();
  entry->outcome = std::move(outcome);
  entry->done = true;
  entries_.push_back(entry);
  ReportReady();
  return Stop();
}

void Pipeline::Drain() {
  ReportReady();
  while (!entries_.empty()) Turn();
}

Error Pipeline::Finish() {
  Drain();
  // Requests started beside the steps (a next listing page) end too.
  while (loop_ != nullptr && loop_->Pending() > 0) loop_->RunOnce(100);
  return failure_;
}

bool Pipeline::TryTakeSlot() {
  if (failure_ || busy_ >= jobs_) return false;
  ++busy_;
  return true;
}

void Pipeline::TakeSlot() {
  while (busy_ >= jobs_) Turn();
  ++busy_;
}

void Pipeline::GiveSlot() { --busy_; }

}  // namespace rerizad
