// Whether a transfer tries again after a failed request, and when: a pure
// function of what the attempts saw. The storage client's own retry comes
// first; this decides for what the engine can take up again by itself: a
// download cut after some bytes (continued from the first missing byte,
// pinned to the same object), a range, a part of a multipart upload.
//
// A link that keeps failing fails in bounded time: the tries in a row that
// bring no real progress (under 4 KiB of new bytes) are counted, and after kMaxTriesWithoutProgress
// of them the failure is final. Each of them waits longer than the one before.
#pragma once

#include <cstdint>
#include <string>

namespace rerizad {

constexpr int kMaxTriesWithoutProgress = 4;

// The facts of one failed request of a transfer.
struct FailedAttempt {
  std::string code;        // the storage error's code: "RequestError" when no whole reply came
  int status = 0;          // the reply's status, 0 when there was none
  bool local = false;      // the failure is ours (a write, a refused body), not the link's
  uint64_t new_bytes = 0;  // bytes this request brought that no request before had
  int tries_without_progress = 0;  // failed tries in a row before this one that brought none
};

struct Again {
  bool again = false;
  int delay_ms = 0;
  int tries_without_progress = 0;  // the count to pass with the next failure
};

// A failure of the link or a reply worth another try: a cut connection, a
// timeout, throttling, a server error.
bool IsPassingFault(const FailedAttempt& attempt);

Again DecideAgain(const FailedAttempt& attempt);

}  // namespace rerizad
