// A Sender for tests: it answers each request from a script instead of the
// network, and ends every exchange the way the libcurl Transport does (the
// same failure texts, reply headers, body chunks, byte counts and meter
// calls, every handler from RunOnce), so the client and the engines above
// it cannot tell the difference.
//
//   testkit::ScriptedSender sender;
//   storage::Client client(options, sender);
//   sender.Expect("HEAD", "/b/k").Reply(200, {{"Content-Length", "6"}, {"ETag", "\"e1\""}});
//   sender.Expect("GET", "/b/k").Reply(200, {{"ETag", "\"e1\""}}, {"abc", "def"}).CutAfter(4);
//   sender.Expect("GET", "/b/k").WithHeader("Range", "bytes=4-5").Reply(206, {}, {"ef"});
//   sender.Expect("POST", "/b/k?uploads").LoseReply();  // created, but no reply comes back
//   sender.Expect("PUT", "/b/k?partNumber=2").Stall();   // never a byte, never an end
//   sender.Expect("GET", "/b").Stall(50);                // no byte, then a timeout in 50 ms
//   sender.Expect("GET", "/b/k").Reply(200, {}, {"x"}).Endless().NoLength().Drip(500);
//                                                        // "x" every 500 ms, for ever
//   ... drive the client or the engine ...
//   EXPECT_EQ(sender.Requests()[2].Header("Range"), "bytes=4-5");
//   EXPECT_EQ(sender.Unused(), std::vector<std::string>{});  // every answer was asked for
//
// A request takes the first expectation, in the order they were made, that
// matches it and has answers left: the method, the path as encoded in the
// URL (with the endpoint's base path), every query parameter the target
// names ("name" for any value, "name=value" for that encoded value) and
// every WithHeader. A request nothing matches fails the running test and
// is answered 501 Not Implemented.
//
// Time is the sender's own (NowMs): it follows the steady clock, but
// whenever nothing can happen before the next timer, stall's end, drip or
// timeout, and no offloaded job is running, a RunOnce leaps to that moment
// (or as far as its longest wait) at once. Limits of minutes cost a test nothing; the order of
// events is as it would be in real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/sender.h"
#include "storage/signer.h"
#include "storage/worker.h"

namespace rerizad::testkit {

// One request as the sender received it.
struct SentRequest {
  std::string method;
  std::string url;
  std::string path;             // as encoded in the URL
  std::string query;            // as sent, without the "?"; "" for none
  storage::HeaderList headers;  // as the client gave them, signed ones included
  std::string body;             // the upload body's bytes as read
  int64_t timeout_ms = 0;       // the request's own limit (HttpRequest::timeout_ms)
  // First value of the header, compared without case; "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class ScriptedSender : public storage::Sender {
 public:
  static constexpr int kForever = -1;  // a stall that never ends
  static constexpr int kAlways = -1;   // an expectation that answers every request

  // What one expectation answers: by default 200 with no body.
  class Expectation {
   public:
    // Also requires this header value (the name compared without case).
    Expectation& WithHeader(std::string name, std::string value);
    // The status, the headers and the body in `chunks`, each chunk handed to
    // the client in one piece. A Content-Length of the body's size is added
    // unless `headers` name one; a body shorter than a Content-Length given
    // ends as a cut does. A HEAD reply sends no body.
    Expectation& Reply(int status, storage::HeaderList headers = {},
                       std::vector<std::string> chunks = {});
    // The connection closes after `bytes` of the body: "transfer closed with
    // N bytes remaining to read".
    Expectation& CutAfter(uint64_t bytes);
    // Not a byte of the reply, not even its status line; after `timeout_ms`
    // (kForever: never) the exchange fails as the low-speed limit ends it.
    Expectation& Stall(int timeout_ms = kForever);
    // The status, the headers and `bytes` of the body, then silence (as Stall).
    Expectation& StallAfter(uint64_t bytes, int timeout_ms = kForever);
    // The request arrives whole and the server acts on it, but the reply is
    // lost: the exchange fails with "Empty reply from server", no status.
    Expectation& LoseReply();
    // Answers `n` requests alike (1 unless told; kAlways: any number).
    Expectation& Times(int n);
    // Hands one chunk of the body over every `interval_ms`, the first one
    // `interval_ms` after the head.
    Expectation& Drip(int interval_ms);
    // The chunks come round again and again: a body that never ends, unless
    // a Content-Length or a cut ends it (see NoLength).
    Expectation& Endless();
    // After Reply: no Content-Length; the body ends when the connection
    // closes, which is when its chunks are all handed over.
    Expectation& NoLength();

    // "GET /b/k [Range: bytes=0-9]", for messages.
    std::string Describe() const;

   private:
    friend class ScriptedSender;
    enum class End { kComplete, kCut, kStall, kLost };
    bool Matches(const storage::HttpRequest& request, const SentRequest& sent) const;

    std::string method_;
    std::string path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> query_;
    storage::HeaderList with_headers_;
    int status_ = 200;
    storage::HeaderList headers_;
    std::vector<std::string> chunks_;
    End end_ = End::kComplete;
    std::optional<uint64_t> break_after_;  // body bytes before a cut or a stall
    bool stall_before_head_ = false;
    int timeout_ms_ = kForever;
    int uses_left_ = 1;
    int drip_ms_ = 0;  // 0: every chunk as soon as asked for
    bool endless_ = false;
  };

  // `low_speed_seconds` only words the timeout's failure, as the
  // transport's limit would.
  explicit ScriptedSender(long low_speed_seconds = 60);
  ~ScriptedSender() override;
  ScriptedSender(const ScriptedSender&) = delete;
  ScriptedSender& operator=(const ScriptedSender&) = delete;

  // A new expectation for requests with `method` to `target` ("/b/k",
  // "/b/k?uploadId=u1&partNumber=2", "/b?uploads"), after those made before.
  Expectation& Expect(std::string method, const std::string& target);

  // Every request started so far, in order.
  const std::vector<SentRequest>& Requests() const { return sent_; }
  // The expectations with answers left (kAlways ones never count), described.
  std::vector<std::string> Unused() const;

  void Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
             DoneHandler on_done) override;
  void After(int64_t delay_ms, std::function<void()> fn) override;
  void Offload(std::function<void()> job, std::function<void()> done,
               storage::Lane lane = storage::kAnyLane) override;
  storage::Lane NewLane() override { return worker_.NewLane(); }
  void SetOffloadThreads(size_t n) override { worker_.SetMaxThreads(n); }
  void RunOnce(int max_wait_ms = 100, int wake_fd = -1) override;
  size_t Pending() const override;
  int64_t NowMs() const override;

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point Now() const { return Clock::now() + leaped_; }
  // Leaps to the next event, or `max_ms` ahead when that comes first, when
  // nothing can happen before it: false when only a real wait will do.
  bool LeapToNextEvent(int max_ms);
  std::optional<Clock::time_point> NextEvent() const;
  struct Exchange;
  struct Timer {
    Clock::time_point due;
    uint64_t order = 0;
    std::function<void()> fn;
  };

  Expectation* Match(const storage::HttpRequest& request, const SentRequest& sent);
  int AdvanceExchanges();
  bool Step(Exchange& ex);
  void Upload(Exchange& ex);
  void Deliver(Exchange& ex);
  // Ends the exchange, with `fault` (libcurl's words) unless it completed.
  static void Finish(Exchange& ex, const std::string& fault = "");
  int RunDueTimers();

  long low_speed_seconds_;
  std::deque<Expectation> script_;
  std::vector<SentRequest> sent_;
  std::vector<std::unique_ptr<Exchange>> running_;
  std::vector<Timer> timers_;
  uint64_t next_timer_ = 0;
  Clock::duration leaped_{};  // how far the sender's time is ahead of the steady clock
  // Last: its destructor waits for a running job.
  storage::Worker worker_;
};

}  // namespace rerizad::testkit
