// The Sender over libcurl: HTTP exchanges on one libcurl multi handle,
// driven from the calling thread. Any number of exchanges run at once, each
// on a kept-alive connection of the handle's shared cache, so the requests
// of a run reuse the same connections. Redirects are never followed; TLS
// peers are always verified.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/sender.h"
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
  std::string user_agent = kUserAgent;
};

// Process-wide libcurl initialisation; safe to call any number of times.
void InitCurlOnce();

struct CurlEasyDeleter {
  void operator()(void* handle) const;
};

struct CurlMultiDeleter {
  void operator()(void* handle) const;
};

class Transport : public Sender {
 public:
  explicit Transport(TransportOptions options);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void Start(HttpRequest request, ReplyBodyHandler on_body, DoneHandler on_done) override;
  void After(int64_t delay_ms, std::function<void()> fn) override;
  void Offload(std::function<void()> job, std::function<void()> done,
               Lane lane = kAnyLane) override;
  Lane NewLane() override { return worker_.NewLane(); }
  void SetOffloadThreads(size_t n) override { worker_.SetMaxThreads(n); }
  void RunOnce(int max_wait_ms = 100, int wake_fd = -1) override;
  size_t Pending() const override;
  int64_t NowMs() const override;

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

}  // namespace rerizad::storage
