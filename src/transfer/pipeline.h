// Runs the steps of a command (one per file or object, in walk or listing
// order) with up to `jobs` requests in flight on the storage client's loop,
// and reports them in the order they were added, whatever order they end
// in: the console and audit lines of a run with many jobs are those of a
// run with one.
//
// A step starts its requests and later hands its Outcome to the StepDone it
// was given: its failure and the lines it logs. Reports run when every
// earlier step has been reported. At the first failure in that order
// (unless failures are only counted), no step is started any more; those in
// flight finish and are reported as they ended.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "util/error.h"

namespace rerizad {

namespace storage {
class Client;
}

class Pipeline {
 public:
  struct Outcome {
    Error err;                     // null on success
    std::function<void()> report;  // the step's lines; may be empty
  };
  using StepDone = std::function<void(Outcome)>;
  using Step = std::function<void(StepDone)>;

  // What the pipeline moves while it waits for steps to end: the storage
  // client's loop.
  class Loop {
   public:
    virtual ~Loop() = default;
    // Moves the requests in flight, waiting at most `max_wait_ms`, and runs
    // the handlers of those that ended.
    virtual void RunOnce(int max_wait_ms) = 0;
    // Requests in flight plus timers set.
    virtual size_t Pending() const = 0;
  };

  // `stop_at_failure` false: a failed step is counted and the run goes on.
  // `client` may be null for a run that sends no request.
  Pipeline(storage::Client* client, int jobs, bool stop_at_failure = true);
  // The same on any loop; `loop` (may be null) outlives the pipeline.
  Pipeline(Loop* loop, int jobs, bool stop_at_failure = true);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  int jobs() const { return jobs_; }

  // Starts `step` once a request slot is free, moving the loop meanwhile.
  // Returns the failure that stops the run, once one is reported; the step
  // is then not started.
  Error Add(const Step& step);
  // An outcome known at once (a line of the walk itself, a refusal), put in
  // its place in the order.
  Error AddDone(Outcome outcome);
  // Waits until every step added so far has been reported.
  void Drain();
  // Drain, then the failure that stopped the run (null if none).
  Error Finish();
  // Failed steps reported so far.
  int failed() const { return failed_; }
  Error failure() const { return failure_; }
  // True once a failure stops the run: a step with several requests (the
  // parts of an upload, the ranges of a download) starts no more of them
  // and ends with Cancelled().
  bool stopped() const { return Stop() != nullptr; }
  // The failure of a step given up because the run had already failed:
  // counted as failed, never taken for the failure that stopped the run.
  static const Error& Cancelled();

  // Request slots beyond the one each step holds, for a step that sends
  // several requests at once (the parts of a large object): TryTakeSlot
  // takes one if free, GiveSlot returns it.
  bool TryTakeSlot();
  // Takes a slot, moving the loop until one is free (a next listing page).
  void TakeSlot();
  void GiveSlot();
  // Moves the loop once and reports what has ended.
  void Turn();

 private:
  struct Entry {
    bool done = false;
    Outcome outcome;
  };
  void ReportReady();
  // The failure that stops new steps: the first reported, else the first
  // that ended.
  Error Stop() const;

  std::unique_ptr<Loop> client_loop_;  // the loop of a storage client passed in
  Loop* loop_;
  int jobs_;
  bool stop_at_failure_;
  int busy_ = 0;  // slots in use
  std::deque<std::shared_ptr<Entry>> entries_;
  Error failure_;   // the first failure in the order added, once reported
  Error stopping_;  // the first failure to end, whatever its place
  int failed_ = 0;
};

}  // namespace rerizad
