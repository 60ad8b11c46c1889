#include "storage/request_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>

#include "storage/client.h"
#include "storage/deadlines.h"
#include "storage/debug_dump.h"
#include "storage/decode.h"
#include "storage/digest.h"
#include "storage/storage_error.h"
#include "storage/xml.h"
#include "util/time.h"

namespace rerizad::storage {

namespace {

// Error replies are small documents; once this much of one is in, the rest
// is not read: the connection is dropped and the reply taken as it stands.
constexpr size_t kMaxErrorBody = size_t{64} * 1024;
// Listings and other XML replies are held whole to be decoded.
constexpr size_t kMaxXmlBody = size_t{64} * 1024 * 1024;

// Bodies from this size on are hashed on the worker thread, so that the
// requests in flight keep moving meanwhile; smaller ones cost less than the
// hand-over.
constexpr uint64_t kOffloadDigestFrom = 1 << 20;

unsigned RandomDraw() {
  static std::minstd_rand rng(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return static_cast<unsigned>(rng());
}

// Builds the failure of a reply: from its <Error> document when it has one,
// else from the status's reason phrase.
Error ReplyFailure(int status, const std::string& wire_reason, const Headers& headers,
                   const XmlNode* root, std::string* code_out, std::string* server_time) {
  std::string reason = ReasonPhrase(status);
  if (reason.empty()) reason = wire_reason;
  std::string code = reason;
  std::erase(code, ' ');
  if (code.empty()) code = "UnknownError";
  std::string message = reason.empty() ? code : reason;
  std::string request_id = headers.Get("x-amz-request-id");
  ErrorDocument doc;
  if (root != nullptr && DecodeErrorDocument(*root, &doc)) {
    if (!doc.code.empty()) code = doc.code;
    if (!doc.message.empty()) message = doc.message;
    if (!doc.request_id.empty()) request_id = doc.request_id;
    if (const XmlNode* t = root->Child("ServerTime"); t != nullptr) *server_time = t->text;
  }
  *code_out = code;
  return std::make_shared<StorageError>(code, message, status, request_id);
}

}  // namespace

// The size and digests of an upload body, from one pass over it; the body
// is left rewound.
struct RequestEngine::Payload {
  uint64_t size = 0;
  std::string sha256_hex;  // empty when the body is sent unsigned
  std::string md5;         // raw bytes; empty when not asked for

  static Result<Payload> Of(BodySource* body, bool sign, bool md5);
};

Result<RequestEngine::Payload> RequestEngine::Payload::Of(BodySource* body, bool sign, bool md5) {
  Payload p;
  if (body == nullptr) {
    p.sha256_hex = Sha256Hex("");
    return p;
  }
  Result<uint64_t> size = body->Size();
  if (!size.ok()) return size.error();
  p.size = *size;
  if (!sign && !md5) return p;
  Sha256 sha;
  Md5 digest;
  std::vector<char> buf(size_t{256} * 1024);
  uint64_t read = 0;
  for (;;) {
    Result<size_t> got = body->Read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    if (sign) sha.Update(buf.data(), *got);
    if (md5) digest.Update(buf.data(), *got);
    read += *got;
  }
  if (read != p.size)
    return NewError("request body changed while it was read: " + std::to_string(read) +
                    " bytes instead of " + std::to_string(p.size));
  if (sign) p.sha256_hex = sha.HexDigest();
  if (md5) p.md5 = digest.Digest();
  if (Error err = body->Rewind()) return err;
  return p;
}

// Collects what one attempt's reply body is worth: a 2xx body goes to the
// call's receiver or is held for decoding; an error body is held up to
// kMaxErrorBody, where the transfer stops. Every body is held to the window
// rule (BodyPace).
struct RequestEngine::Collector {
  std::string body;
  uint64_t delivered = 0;
  Error sink_error;
  bool too_large = false;
  Error too_slow;                // the window rule stopped the body
  bool error_body_full = false;  // an error body reached kMaxErrorBody
  BodyPace pace;

  Error Take(const HttpReply& r, const char* data, size_t n, const Call& call, ReplyMeta* meta,
             int64_t now_ms) {
    if (Error slow = pace.Arrived(n, now_ms)) {
      too_slow = slow;
      return slow;
    }
    const BodySink& sink = call.sink;
    const bool keep = call.keep_body;
    const bool success = r.status >= 200 && r.status < 300;
    if (success && sink) {
      if (delivered == 0 && meta != nullptr) {
        // The receiver may want the headers (the length) before the bytes.
        meta->status = r.status;
        meta->reason = r.reason;
        meta->headers = r.headers;
      }
      delivered += n;
      if (call.meter) call.meter(static_cast<int64_t>(n));
      sink_error = sink(data, n);
      return sink_error;
    }
    if (success && keep) {
      if (body.size() + n > kMaxXmlBody) {
        too_large = true;
        return NewError("reply body larger than " + std::to_string(kMaxXmlBody) + " bytes");
      }
      body.append(data, n);
    } else if (!success) {
      body.append(data, std::min(n, kMaxErrorBody - body.size()));
      if (body.size() == kMaxErrorBody) {
        error_body_full = true;
        return NewError("error reply body kept to " + std::to_string(kMaxErrorBody) + " bytes");
      }
    }
    return nullptr;
  }
};

// One request across its attempts.
struct RequestEngine::Request {
  std::shared_ptr<Call> call;
  CallOptions opt;
  Finish done;
  const Credentials* creds = nullptr;
  std::string payload_hash;
  std::string md5;  // sent as Content-MD5; "" for none
  uint64_t body_size = 0;
  std::string path;
  std::string url;
  int retries = 0;
  bool skew_corrected = false;
  int64_t started_ms = 0;  // when the last attempt went out (PaceNow)
};

RequestEngine::RequestEngine(const ClientOptions& options, Sender& sender)
    : options_(options), sender_(sender), endpoint_(ParseEndpoint(options.endpoint)) {}

RequestEngine::~RequestEngine() = default;

Result<const Credentials*> RequestEngine::LoadedCredentials() {
  if (!credentials_)
    credentials_ = LoadCredentials(options_.home, [](const char* name) {
      return static_cast<const char*>(std::getenv(name));
    });
  if (!credentials_->ok())
    return Error(
        std::make_shared<StorageError>("NoCredentialProviders", ErrorText(credentials_->error())));
  return &credentials_->value();
}

int64_t RequestEngine::LocalTime() const {
  return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

HttpRequest RequestEngine::SignedRequest(const Request& rq, int64_t now) const {
  const Call& call = *rq.call;
  SigningRequest sreq;
  sreq.method = call.method;
  sreq.encoded_path = rq.path;
  sreq.query = call.query;
  sreq.headers.emplace_back("Host", endpoint_.host);
  for (const auto& h : call.headers) sreq.headers.push_back(h);
  sreq.payload_hash = rq.payload_hash;
  SigningResult signed_req = SignV4(sreq, *rq.creds, options_.region, "s3", now);

  HttpRequest req;
  req.method = call.method;
  req.url = rq.url;
  req.headers = sreq.headers;
  for (const auto& h : signed_req.added_headers) req.headers.push_back(h);
  req.body = call.body;
  req.body_size = rq.body_size;
  req.meter = call.meter;
  return req;
}

void RequestEngine::Submit(std::shared_ptr<Call> call, CallOptions opt, Finish done) {
  auto fail_later = [this, &done](const Error& err) {
    auto shared_done = std::make_shared<Finish>(std::move(done));
    sender_.After(0, [shared_done, err] { (*shared_done)(err); });
  };
  Result<const Credentials*> creds = LoadedCredentials();
  if (!creds.ok()) return fail_later(creds.error());

  // Object bodies are sent unsigned under a signed Content-MD5, which the
  // service checks: one fast pass instead of a SHA-256 of every byte.
  const bool unsigned_body = call->body != nullptr && call->content_md5;
  const bool md5 = call->content_md5;
  if (call->body != nullptr) {
    Result<uint64_t> size = call->body->Size();
    if (!size.ok()) return fail_later(size.error());
    if (*size >= kOffloadDigestFrom) {
      auto payload = std::make_shared<std::optional<Result<Payload>>>();
      BodySource* body = call->body;
      sender_.Offload([payload, body, unsigned_body,
                       md5] { payload->emplace(Payload::Of(body, !unsigned_body, md5)); },
                      [this, call, opt, done = std::move(done), payload, creds = *creds]() mutable {
                        if (!(*payload)->ok()) {
                          Error err = (*payload)->error();
                          return done(err);
                        }
                        Compose(std::move(call), std::move(opt), std::move(done), creds,
                                (*payload)->value());
                      });
      return;
    }
  }
  Result<Payload> payload = Payload::Of(call->body, !unsigned_body, md5);
  if (!payload.ok()) return fail_later(payload.error());
  Compose(std::move(call), std::move(opt), std::move(done), *creds, payload.value());
}

void RequestEngine::Compose(std::shared_ptr<Call> call, CallOptions opt, Finish done,
                            const Credentials* creds, const Payload& payload) {
  const bool unsigned_body = call->body != nullptr && call->content_md5;
  auto rq = std::make_shared<Request>();
  rq->creds = creds;
  rq->payload_hash = unsigned_body ? "UNSIGNED-PAYLOAD" : payload.sha256_hex;
  rq->body_size = payload.size;
  if (call->content_md5 && call->body != nullptr) {
    rq->md5 = payload.md5;
    call->headers.emplace_back("Content-MD5", Base64Encode(payload.md5));
  }
  for (const auto& h : opt.extra_headers) call->headers.push_back(h);
  for (const auto& q : opt.extra_query) call->query.push_back(q);
  rq->path = endpoint_.base_path + call->path;
  rq->url = endpoint_.origin + rq->path +
            (call->query.empty() ? "" : "?" + CanonicalQuery(call->query));
  rq->call = std::move(call);
  rq->opt = std::move(opt);
  rq->done = std::move(done);
  Admit(rq);
}

// Every attempt passes the pacer: it goes out at once unless a throttling
// reply has slowed the run, else it waits its turn behind the attempts that
// came before it.
void RequestEngine::Admit(const std::shared_ptr<Request>& rq) {
  if (waiting_.empty() && pacer_.WaitMillis(sender_.NowMs()) == 0) return Transmit(rq);
  waiting_.push_back(rq);
  ArmPaceTimer();
}

void RequestEngine::ArmPaceTimer() {
  if (pace_timer_) return;
  pace_timer_ = true;
  const int64_t wait = std::max<int64_t>(1, pacer_.WaitMillis(sender_.NowMs()));
  sender_.After(wait, [this] {
    pace_timer_ = false;
    ReleaseWaiting();
  });
}

void RequestEngine::ReleaseWaiting() {
  while (!waiting_.empty() && pacer_.WaitMillis(sender_.NowMs()) == 0) {
    std::shared_ptr<Request> rq = std::move(waiting_.front());
    waiting_.pop_front();
    Transmit(rq);
  }
  if (!waiting_.empty()) ArmPaceTimer();
}

void RequestEngine::Transmit(const std::shared_ptr<Request>& rq) {
  const Call& call = *rq->call;
  rq->started_ms = sender_.NowMs();
  pacer_.Started(rq->started_ms);
  if (call.body != nullptr && (rq->retries > 0 || rq->skew_corrected)) {
    if (Error err = call.body->Rewind()) return rq->done(err);
  }
  HttpRequest req = SignedRequest(*rq, LocalTime() + clock_offset_);
  req.timeout_ms = AttemptTimeoutMs(call.kind);
  if (options_.debug) DumpRequest(call.op, req);
  auto collector = std::make_shared<Collector>();
  sender_.Start(
      std::move(req),
      [this, collector, rq](const HttpReply& r, const char* data, size_t n) {
        return collector->Take(r, data, n, *rq->call, rq->opt.reply, sender_.NowMs());
      },
      [this, rq, collector](HttpOutcome outcome) { Conclude(rq, std::move(outcome), *collector); });
}

void RequestEngine::Conclude(const std::shared_ptr<Request>& rq, HttpOutcome outcome,
                             Collector& collected) {
  // A resend made by the sender on its own is one of our retries.
  if (outcome.sends > 1) rq->retries += outcome.sends - 1;
  if (collected.error_body_full && outcome.reply.status != 0) {
    // Stopped on purpose: the reply is complete as far as it is read.
    outcome.failure = nullptr;
    outcome.aborted_by = nullptr;
  }
  Reply reply = TakeReply(*rq, outcome, collected);
  AttemptFacts facts = FactsOf(*rq, reply, collected);
  Error failure = outcome.failure ? ExchangeFailure(*rq, outcome, reply, collected, &facts)
                                  : ReplyVerdict(*rq, outcome, reply, &facts);
  TellPacer(*rq, facts);
  Follow(rq, DecideNextStep(facts), outcome.uploaded, std::move(reply), std::move(failure));
}

// The attempt's reply as the caller sees it, also in its ReplyMeta.
Reply RequestEngine::TakeReply(Request& rq, HttpOutcome& outcome, Collector& collected) {
  Reply reply;
  reply.status = outcome.reply.status;
  reply.reason = ReasonPhrase(outcome.reply.status);
  if (reply.reason.empty()) reply.reason = outcome.reply.reason;
  reply.headers = std::move(outcome.reply.headers);
  reply.body = std::move(collected.body);
  if (rq.opt.reply != nullptr && reply.status != 0) {
    rq.opt.reply->status = reply.status;
    rq.opt.reply->reason = reply.reason;
    rq.opt.reply->headers = reply.headers;
  }
  return reply;
}

AttemptFacts RequestEngine::FactsOf(const Request& rq, const Reply& reply,
                                    const Collector& collected) const {
  AttemptFacts facts;
  facts.method = rq.call->method;
  facts.retries = rq.retries;
  facts.max_retries = rq.opt.max_retries >= 0 ? rq.opt.max_retries : options_.max_retries;
  facts.skew_corrected = rq.skew_corrected;
  facts.local_time = LocalTime();
  facts.clock_offset = clock_offset_;
  facts.status = reply.status;
  facts.delivered = collected.delivered;
  return facts;
}

// The failure of an exchange that did not complete: the receiver's own
// error when it refused the body, else a RequestError around the sender's.
Error RequestEngine::ExchangeFailure(const Request& rq, const HttpOutcome& outcome,
                                     const Reply& reply, const Collector& collected,
                                     AttemptFacts* facts) const {
  if (options_.debug) DumpFailure(rq.call->op, outcome.failure);
  facts->exchange_failed = true;
  if (collected.too_slow) {
    // A fault of the link, as any timeout: worth another try.
    return RequestError(NewError(MethodTitle(rq.call->method) + " \"" + rq.url +
                                 "\": " + collected.too_slow->Message()));
  }
  facts->sink_failed = collected.sink_error != nullptr || collected.too_large;
  facts->body_source_failed = outcome.aborted_by != nullptr;
  if (collected.sink_error) return collected.sink_error;
  if (collected.too_large)
    return SerializationError("reply body too large", reply.status,
                              reply.headers.Get("x-amz-request-id"), outcome.aborted_by);
  return RequestError(outcome.failure);
}

// Whether a complete reply succeeded (a 2xx that is no <Error> document);
// the failure of one that did not, with its code and the service's clock.
Error RequestEngine::ReplyVerdict(const Request& rq, const HttpOutcome& outcome, const Reply& reply,
                                  AttemptFacts* facts) const {
  const Call& call = *rq.call;
  if (options_.debug) {
    HttpReply shown{reply.status, outcome.reply.reason, reply.headers};
    DumpReply(call.op, shown, reply.status >= 300 ? reply.body : "");
  }
  const bool success = reply.status >= 200 && reply.status < 300;
  std::optional<XmlParseResult> parsed;
  if (!reply.body.empty() && (!success || call.keep_body)) parsed = ParseXml(reply.body);
  const bool error_document = parsed && parsed->root.name == "Error";
  facts->success = success && !error_document;
  if (facts->success) return nullptr;
  std::string server_time;
  Error failure = ReplyFailure(reply.status, outcome.reply.reason, reply.headers,
                               parsed ? &parsed->root : nullptr, &facts->code, &server_time);
  std::optional<Time> server = ParseHttpDate(reply.headers.Get("Date"));
  if (!server && !server_time.empty()) server = ParseIso8601(server_time);
  if (server) facts->server_time = server->unix_seconds;
  return failure;
}

void RequestEngine::TellPacer(const Request& rq, const AttemptFacts& facts) {
  if (facts.exchange_failed) return;
  if (facts.success) {
    pacer_.Succeeded(rq.started_ms);
  } else if (IsThrottleReply(facts.status, facts.code)) {
    pacer_.Throttled(sender_.NowMs());
  }
}

void RequestEngine::Follow(const std::shared_ptr<Request>& rq, const Decision& next,
                           uint64_t uploaded, Reply reply, Error failure) {
  const Call& call = *rq->call;
  if ((next.step == NextStep::kRetry || next.step == NextStep::kResign) && call.meter &&
      uploaded > 0) {
    // The bytes of this attempt go out again.
    call.meter(-static_cast<int64_t>(uploaded));
  }
  switch (next.step) {
    case NextStep::kDone: reply.sent_md5 = rq->md5; return rq->done(std::move(reply));
    case NextStep::kFail: return rq->done(std::move(failure));
    case NextStep::kResign:
      rq->skew_corrected = true;
      clock_offset_ = next.clock_offset;
      return Admit(rq);
    case NextStep::kRetry:
      ++rq->retries;
      sender_.After(BackoffMillis(rq->retries, RandomDraw()), [this, rq] { Admit(rq); });
      return;
  }
}

}  // namespace rerizad::storage
