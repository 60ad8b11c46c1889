// What the storage client needs of the HTTP layer: one exchange started and
// its reply handed over chunk by chunk, the loop that moves the exchanges
// in flight, timers, and work offloaded to the worker thread. Transport
// (transport.h) is the one over libcurl; tests put a scripted sender
// (src/testing/scripted_sender.h) in its place.
//
// Every handler runs from RunOnce on the thread that drives the loop, never
// from inside the call that set it up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "storage/body.h"
#include "storage/http_types.h"
#include "storage/signer.h"
#include "storage/worker.h"  // Lane
#include "util/error.h"
#include "util/version.h"  // kUserAgent, sent with every request

namespace rerizad::storage {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "DELETE", ...
  std::string url;     // complete, with the path and query already encoded
  HeaderList headers;  // sent as given; a Host entry replaces curl's own
  // Upload body, read from its current position; nullptr for none. PUT
  // always sends a Content-Length (0 without a body).
  BodySource* body = nullptr;
  uint64_t body_size = 0;
  // Told of the body's bytes as they go out, and of their count taken back
  // when the body is rewound to be sent again; may be empty.
  BodyMeter meter;
  // The whole exchange, from its start to the body's last byte, must end
  // within this many milliseconds, else it fails as timed out; 0 for no
  // such limit.
  int64_t timeout_ms = 0;
};

// Status line and headers of the final reply (after any 1xx interim reply).
struct HttpReply {
  int status = 0;
  std::string reason;  // as sent on the status line; may be empty
  Headers headers;
};

// Receives the body of the final reply chunk by chunk, with its status and
// headers already complete. An error stops the transfer.
using ReplyBodyHandler = std::function<Error(const HttpReply& reply, const char* data, size_t n)>;

struct HttpOutcome {
  HttpReply reply;
  // Set when the exchange did not complete: names the method and the URL
  // (`Get "https://..."`, see MethodTitle) and then the fault, as libcurl
  // words it ("transfer closed with 90 bytes remaining to read", "Empty
  // reply from server", "Operation too slow. ...").
  Error failure;
  // The error of the body handler or of the upload body when one of them
  // stopped the transfer (failure is set as well).
  Error aborted_by;
  // How many times the request went out. libcurl sends a request once more
  // on a fresh connection of its own accord when a reused connection closed
  // without a reply; callers count those sends against their own retries.
  int sends = 0;
  // Bytes of the upload body read for the last send.
  uint64_t uploaded = 0;
};

class Sender {
 public:
  using DoneHandler = std::function<void(HttpOutcome)>;

  virtual ~Sender() = default;

  // Starts one exchange and returns at once. The request is copied; its
  // body must live until the exchange ends. `on_body` runs while the reply
  // arrives and `on_done` once when it has ended, both from RunOnce.
  virtual void Start(HttpRequest request, ReplyBodyHandler on_body, DoneHandler on_done) = 0;
  // Runs `fn` from RunOnce once `delay_ms` have passed.
  virtual void After(int64_t delay_ms, std::function<void()> fn) = 0;
  // Runs `job` on a thread of the worker pool (worker.h), after the jobs
  // of its `lane` offloaded before it, and `done` from RunOnce once `job`
  // has returned. Until then the job owns whatever it touches.
  virtual void Offload(std::function<void()> job, std::function<void()> done,
                       Lane lane = kAnyLane) = 0;
  // A lane for jobs that must run one after another.
  virtual Lane NewLane() = 0;
  // At most `n` (at least 1) of the pool's threads from now on.
  virtual void SetOffloadThreads(size_t n) = 0;
  // Moves every exchange in flight, waiting at most `max_wait_ms` for the
  // network or the next timer, then runs the handlers of the exchanges that
  // ended, of the offloaded jobs that finished and of the timers that are
  // due. A descriptor `wake_fd` (-1 for none) that becomes readable ends
  // the wait too.
  virtual void RunOnce(int max_wait_ms = 100, int wake_fd = -1) = 0;
  // Exchanges in flight plus timers set plus jobs offloaded and not done.
  virtual size_t Pending() const = 0;
  // Milliseconds of the clock that timers and timeouts follow: monotonic,
  // from an arbitrary start.
  virtual int64_t NowMs() const = 0;
};

// "Get", "Put", ...: the method as it is named in failure texts.
std::string MethodTitle(const std::string& method);

}  // namespace rerizad::storage
