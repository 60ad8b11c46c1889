// How one request of the client is sent, across its attempts, over a
// Sender. The steps, in order:
//
//   Submit     the credentials, then the body's size and digests (on the
//              worker thread for a large body);
//   Compose    the request's fixed parts: payload hash, Content-MD5, the
//              caller's extra headers and query, the URL;
//   Admit      the run's pace (Pacer): the attempt goes out at once or
//              waits its turn behind the attempts that came before it;
//   Transmit   the attempt signed (SigV4, at the corrected clock), dumped
//              when config.json's "debug" is on, and started on the sender;
//   Conclude   what came of it (the reply read, its failure built, the pace
//              told), then what retry.h decides: done, failed, retried
//              after a pause, or signed again with the service's clock.
//
// `done` runs once, from the sender's loop, with the final reply or the
// failure; never from inside Submit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/body.h"
#include "storage/credentials.h"
#include "storage/endpoint.h"
#include "storage/http_types.h"
#include "storage/pacer.h"
#include "storage/retry.h"
#include "storage/sender.h"
#include "storage/signer.h"
#include "util/error.h"

namespace rerizad::storage {

struct ClientOptions;  // client.h

// What a request's reply is, for the limits on how long it may take
// (deadlines.h): a document about the service's state, an object's bytes,
// or the outcome of work the service does before it answers.
enum class ReplyKind {
  kMetadata,    // listings, HEADs, deletes, any small document
  kObjectData,  // an object's bytes, one way or the other
  kServerWork,  // a copy on the service's side, a completed upload
};

// One request as an operation builds it: what is sent and what becomes of
// the reply's body.
struct Call {
  Call(std::string op_name, std::string http_method, std::string encoded_path)
      : op(std::move(op_name)), method(std::move(http_method)), path(std::move(encoded_path)) {}
  std::string op;      // operation name, for dumps
  std::string method;  // "GET", ...
  std::string path;    // encoded path, "/" for the service root
  std::vector<QueryParam> query;
  HeaderList headers;  // signed and sent
  BodySource* body = nullptr;
  bool content_md5 = false;  // send the body unsigned under a signed Content-MD5
  BodyMeter meter;           // told of the body's bytes as they move; may be empty
  BodySink sink;             // receives the body of a 2xx reply
  bool keep_body = false;    // hold a 2xx reply's body (XML replies)
  ReplyKind kind = ReplyKind::kMetadata;
};

// The final reply of a request that succeeded: a 2xx that is no error
// document. `body` holds a kept body (Call::keep_body), else nothing.
struct Reply {
  int status = 0;
  std::string reason;  // the standard reason phrase, else the one on the wire
  Headers headers;
  std::string body;
  // The MD5 of the body sent (16 bytes) when it went out under a
  // Content-MD5; "" otherwise.
  std::string sent_md5;
};

class RequestEngine {
 public:
  using Finish = std::function<void(Result<Reply>)>;

  // `options` (endpoint, region, retries, debug, home, clock) and `sender`
  // must outlive the engine.
  RequestEngine(const ClientOptions& options, Sender& sender);
  ~RequestEngine();
  RequestEngine(const RequestEngine&) = delete;
  RequestEngine& operator=(const RequestEngine&) = delete;

  // Sends `call` with the caller's `opt` (extra headers and query, the
  // reply's meta, the retry limit) and calls `done` from the loop.
  void Submit(std::shared_ptr<Call> call, CallOptions opt, Finish done);

 private:
  struct Payload;    // an upload body's size and digests
  struct Request;    // one call across its attempts
  struct Collector;  // one attempt's reply body

  void Compose(std::shared_ptr<Call> call, CallOptions opt, Finish done, const Credentials* creds,
               const Payload& payload);
  void Admit(const std::shared_ptr<Request>& rq);
  void ArmPaceTimer();
  void ReleaseWaiting();
  void Transmit(const std::shared_ptr<Request>& rq);
  void Conclude(const std::shared_ptr<Request>& rq, HttpOutcome outcome, Collector& collected);

  // The steps of Conclude.
  static Reply TakeReply(Request& rq, HttpOutcome& outcome, Collector& collected);
  AttemptFacts FactsOf(const Request& rq, const Reply& reply, const Collector& collected) const;
  Error ExchangeFailure(const Request& rq, const HttpOutcome& outcome, const Reply& reply,
                        const Collector& collected, AttemptFacts* facts) const;
  Error ReplyVerdict(const Request& rq, const HttpOutcome& outcome, const Reply& reply,
                     AttemptFacts* facts) const;
  void TellPacer(const Request& rq, const AttemptFacts& facts);
  void Follow(const std::shared_ptr<Request>& rq, const Decision& next, uint64_t uploaded,
              Reply reply, Error failure);

  HttpRequest SignedRequest(const Request& rq, int64_t now) const;
  Result<const Credentials*> LoadedCredentials();
  int64_t LocalTime() const;

  const ClientOptions& options_;
  Sender& sender_;
  Endpoint endpoint_;
  std::optional<Result<Credentials>> credentials_;  // loaded on first use
  int64_t clock_offset_ = 0;  // server time minus local time, after a skew reply
  // The pace of every attempt of the run, and the attempts waiting for it
  // in the order they came; while any wait, one timer is set for the first.
  Pacer pacer_;
  std::deque<std::shared_ptr<Request>> waiting_;
  bool pace_timer_ = false;
};

}  // namespace rerizad::storage
