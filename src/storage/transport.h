// HTTP exchanges on one libcurl multi handle, driven from the calling
// thread: any number of exchanges run at once, each on a kept-alive
// connection of the handle's shared cache, so the requests of a run reuse the
// same connections. Redirects are never followed; TLS peers are always
// verified.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/body.h"
#include "storage/client.h"
#include "storage/signer.h"
#include "storage/worker.h"
#include "util/error.h"

namespace rerizad::storage {

// The certificates that TLS peers are checked against. At most one of the
// two is set; with neither, libcurl's built-in default store is used.
struct CaLocation {
  std::string file;  // a bundle of PEM certificates (CURLOPT_CAINFO)
  std::string dir;   // a folder of hashed certificates (CURLOPT_CAPATH)
};

// The CA location the environment names: AWS_CA_BUNDLE (a file), else
// SSL_CERT_FILE (a file), else SSL_CERT_DIR (a folder); a variable with an
// empty value counts as unset. Only where to look changes: peers are
// verified whatever the environment says.
CaLocation ChooseCaLocation(const std::function<const char*(const char*)>& getenv);

struct TransportOptions {
  long connect_timeout_seconds = 10;
  long low_speed_seconds = 60;  // abort when slower than 1 byte/s for this long
  CaLocation ca;                // where TLS peers' certificates are checked
  std::string user_agent = "rerizad/1.0.0";
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "DELETE", ...
  std::string url;     // complete, with the path and query already encoded
  HeaderList headers;  // sent as given; a Host entry replaces curl's own
  // Upload body, read from its current position; nullptr for none. PUT
  // always sends a Content-Length (0 without a body).
  BodySource* body = nullptr;
  uint64_t body_size = 0;
  // Told of the body's bytes as they go out, and of their count taken back
  // when libcurl rewinds the body to send it again; may be empty.
  BodyMeter meter;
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
  // Set when the exchange did not complete: names the method, the URL and
  // libcurl's description of the fault.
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

// Process-wide libcurl initialisation; safe to call any number of times.
void InitCurlOnce();

struct CurlEasyDeleter {
  void operator()(void* handle) const;
};

struct CurlMultiDeleter {
  void operator()(void* handle) const;
};

class Transport {
 public:
  using DoneHandler = std::function<void(HttpOutcome)>;

  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts one exchange and returns at once. The request is copied; its
  // body must live until the exchange ends. `on_body` runs while the reply
  // arrives and `on_done` once when it has ended, both from RunOnce.
  void Start(HttpRequest request, ReplyBodyHandler on_body, DoneHandler on_done);
  // Runs `fn` from RunOnce once `delay_ms` have passed.
  void After(int64_t delay_ms, std::function<void()> fn);
  // Runs `job` on the one worker thread, after the jobs offloaded before it,
  // and `done` from RunOnce once `job` has returned. Until then the job owns
  // whatever it touches.
  void Offload(std::function<void()> job, std::function<void()> done);
  // Moves data for every running exchange, waiting at most `max_wait_ms`
  // for the network or the next timer, then runs the handlers of the
  // exchanges that ended and of the timers that are due.
  // A descriptor `wake_fd` (-1 for none) that becomes readable ends the
  // wait too.
  void RunOnce(int max_wait_ms = 100, int wake_fd = -1);
  // Exchanges running plus timers set plus jobs offloaded and not done.
  size_t Pending() const;

 private:
  struct Running;
  struct Timer;
  bool Prepare(Running& run, std::string* failure);
  int CollectDone();
  int RunDueTimers();
  int MillisToNextTimer(int cap) const;
  // Keeps open between exchanges as many connections as the most exchanges
  // run at once so far.
  void KeepConnectionsFor(size_t at_once);

  TransportOptions options_;
  std::unique_ptr<void, CurlMultiDeleter> multi_;
  std::map<void*, std::unique_ptr<Running>> running_;
  std::vector<std::unique_ptr<void, CurlEasyDeleter>> spare_;  // easy handles for reuse
  std::vector<Timer> timers_;
  uint64_t next_timer_ = 0;
  size_t kept_connections_ = 0;
  // Last: its destructor waits for a running job, which may still use the
  // members above through the objects it holds.
  Worker worker_;
};

// "Get", "Put", ...: the method as it is named in failure texts.
std::string MethodTitle(const std::string& method);

}  // namespace rerizad::storage
