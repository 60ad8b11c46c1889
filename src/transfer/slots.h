// The request slots of a step that sends several requests at once (the
// parts of a multipart upload, the ranges of a download). Its first request
// in flight uses the step's own slot; each further one takes a free slot of
// the pipeline, given back as soon as fewer requests are in flight.
#pragma once

#include "transfer/pipeline.h"

namespace rerizad {

class PartSlots {
 public:
  explicit PartSlots(Pipeline* pipeline) : pipeline_(pipeline) {}
  PartSlots(const PartSlots&) = delete;
  PartSlots& operator=(const PartSlots&) = delete;

  // Reserves a slot for one more request if one is free now (never once the
  // run has failed, beyond the step's own): true when the request may start.
  bool TryReserve();
  // A reserved request ended, or was never started: its slot goes back
  // unless it is the step's own.
  void Release();
  // Requests reserved and not released.
  int in_flight() const { return in_flight_; }
  // The run has failed: start nothing more.
  bool run_stopped() const { return pipeline_->stopped(); }

 private:
  Pipeline* pipeline_;
  int in_flight_ = 0;
  int extra_ = 0;  // slots taken from the pipeline
};

}  // namespace rerizad
