// How long a request may take, so that none waits forever, and the rule
// that tells a slow but moving reply body from one that has all but
// stopped. Each is a pure function of the times and byte counts given.
//
//   - A reply body, once its first byte is in, must bring at least
//     kMinWindowBytes in every kWindowMs: a link of 10 KiB/s passes with
//     room to spare, a drip of a byte every half second fails after ten
//     seconds.
//   - A reply that is a document about the service's state (a listing, a
//     HEAD, a delete) must end within kMetadataMs of its start; one that
//     waits for work the service does first (a copy on its side, the
//     completion of a multipart upload) within kServerWorkMs. An object's
//     bytes have no overall limit: they are held to the window rule.
//   - Every exchange also fails when less than a byte a second moves for
//     the transport's low-speed time (60 s), before any reply byte too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/request_engine.h"
#include "util/error.h"

namespace rerizad::storage {

constexpr int64_t kWindowMs = 10'000;
constexpr uint64_t kMinWindowBytes = 4096;
constexpr int64_t kMetadataMs = 60'000;
constexpr int64_t kServerWorkMs = 600'000;

// The overall limit of one attempt of a request of `kind`; 0 for none.
int64_t AttemptTimeoutMs(ReplyKind kind);

// The window rule over one reply body, told of each piece as it arrives.
class BodyPace {
 public:
  // `n` bytes came at `now_ms`; an error, and the piece refused, when a
  // whole window has passed since the last one began with fewer than
  // kMinWindowBytes in it. A new window begins whenever one is full.
  Error Arrived(size_t n, int64_t now_ms);

 private:
  bool begun_ = false;
  int64_t window_start_ms_ = 0;
  uint64_t window_bytes_ = 0;
};

}  // namespace rerizad::storage
