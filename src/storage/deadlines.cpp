#include "storage/deadlines.h"

#include <string>

namespace rerizad::storage {

int64_t AttemptTimeoutMs(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kMetadata: return kMetadataMs;
    case ReplyKind::kServerWork: return kServerWorkMs;
    case ReplyKind::kObjectData: return 0;
  }
  return 0;
}

Error BodyPace::Arrived(size_t n, int64_t now_ms) {
  if (!begun_) {
    // The window opens with the first byte: waiting for the reply is the
    // transport's low-speed limit's and the attempt timeout's concern.
    begun_ = true;
    window_start_ms_ = now_ms;
  }
  const int64_t elapsed = now_ms - window_start_ms_;
  if (elapsed >= kWindowMs && window_bytes_ < kMinWindowBytes) {
    return NewError("the reply body is too slow: " + std::to_string(window_bytes_) + " bytes in " +
                    std::to_string(elapsed / 1000) + " s (at least " +
                    std::to_string(kMinWindowBytes) + " bytes are needed every " +
                    std::to_string(kWindowMs / 1000) + " s)");
  }
  window_bytes_ += n;
  if (window_bytes_ >= kMinWindowBytes) {
    window_start_ms_ = now_ms;
    window_bytes_ = 0;
  }
  return nullptr;
}

}  // namespace rerizad::storage
