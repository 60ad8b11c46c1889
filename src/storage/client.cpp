/*
 * Signs and sends S3 requests over one event-driven transport and turns the replies into typed
 * results or errors. An operation checks its input and builds a Call; SendAsync digests the body,
 * Dispatch makes a Request of it, and Attempt, Launch and Conclude go round until DecideNextStep
 * says the request is done or has failed. Callbacks are run from the transport's loop, so after a
 * Start method the caller has to keep calling RunOnce, while the synchronous methods turn the loop
 * themselves. Credentials, clock correction, endpoint and pace sit in State and are shared by the
 * client's requests. Bodies and reply-meta pointers are borrowed and must outlive the request.
 */
#include "storage/client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <random>

#include "storage/credentials.h"
#include "storage/decode.h"
#include "storage/digest.h"
#include "storage/pacer.h"
#include "storage/retry.h"
#include "storage/signer.h"
#include "storage/storage_error.h"
#include "storage/transport.h"
#include "util/time.h"

namespace rerizad::storage {

namespace {

// Error replies are small documents; anything past this is dropped.
constexpr size_t kMaxErrorBody = size_t{64} * 1024;
// Listings and other XML replies are held whole to be decoded.
constexpr size_t kMaxXmlBody = size_t{64} * 1024 * 1024;
// How much of an error reply's body a debug dump shows.
constexpr size_t kDumpedErrorBody = 1024;

const char kRedacted[] = "<redacted>";
const char kUserAgent[] = "rerizad/1.0.0";

// The cast to unsigned char matters: tolower is undefined for the negative values that bytes above
// 127 have where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Turns a reason phrase into an error code: "Not Found" becomes "NotFound". Spaces go, other white
// space stays.
std::string WithoutBlanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// The parts of the endpoint: "scheme://authority" for URLs, the base path
// prepended to every request path, and the Host header value.
struct Endpoint {
  // Lower-case scheme and the authority with its port as given; user information has been cut off.
  std::string origin;
  // Empty, or begins with '/' and has no '/' at its end.
  std::string base_path;
  // This exact text is signed and sent as the Host header.
  std::string host;
};

// Splits by hand, without checking that the result is a valid URL. With scheme HTTP, authority
// Host:80 and path /base/, the origin keeps "Host:80" under a lower-case "http", base_path is
// "/base" and host is "Host", as 80 is that scheme's own port.
Endpoint ParseEndpoint(std::string endpoint) {
  Endpoint ep;
  // An endpoint written without a scheme is taken as https.
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  size_t scheme_end = endpoint.find("://");
  std::string scheme = Lower(endpoint.substr(0, scheme_end));
  size_t auth_begin = scheme_end + 3;
  // A query or fragment may follow the authority directly, so '?' and '#' end it as well as '/'.
  size_t path_begin = endpoint.find_first_of("/?#", auth_begin);
  std::string authority = endpoint.substr(
      auth_begin, path_begin == std::string::npos ? std::string::npos : path_begin - auth_begin);
  // Cuts at the last '@', so user information that itself holds an '@' goes as a whole and gets
  // into neither the origin nor the Host header.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (path_begin != std::string::npos && endpoint[path_begin] == '/') {
    size_t path_end = endpoint.find_first_of("?#", path_begin);
    // The query and fragment of the endpoint are dropped. The slashes at the end go too, because
    // request paths begin with one: "/base/" before "/bucket" would give a double slash and so
    // another path.
    ep.base_path = endpoint.substr(
        path_begin, path_end == std::string::npos ? std::string::npos : path_end - path_begin);
    while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
  }
  ep.origin = scheme + "://" + authority;

  // Host header: the host, plus the port only when it is not the scheme's own.
  std::string host = authority;
  std::string port;
  // An IPv6 literal has colons inside its brackets, so the last colon starts a port when it comes
  // after the ']'. "[::1]" has no port; "[::1]:9000" has port 9000.
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = host.substr(colon + 1);
    host.erase(colon);
  }
  // An empty port, as in "host:", counts as the default, and the bare colon is dropped with it.
  bool default_port = port.empty() || (scheme == "http" && port == "80") ||
                      (scheme == "https" && port == "443");
  ep.host = default_port ? host : host + ":" + port;
  return ep;
}

// Compares in lower case, some names whole and others by a part, so that families are covered:
// "customer-key" catches the server-side encryption key header and its MD5 companion.
// Authorization is not matched here; RedactedHeaderLine deals with it first.
bool IsSecretHeader(const std::string& name) {
  std::string n = Lower(name);
  return n == "x-amz-security-token" || n == "cookie" || n == "set-cookie" ||
         n == "proxy-authorization" || n.find("secret") != std::string::npos ||
         n.find("token") != std::string::npos || n.find("password") != std::string::npos ||
         n.find("customer-key") != std::string::npos;
}

// The Authorization value with the signature replaced; the credential
// scope and the signed header names stay for debugging.
std::string RedactAuthorization(const std::string& value) {
  // A value without this marker has an unknown layout, so the whole of it is hidden.
  size_t sig = value.find("Signature=");
  if (sig == std::string::npos) return kRedacted;
  // 10 is the length of "Signature=". Whatever follows the marker is cut, not just the signature's
  // own characters.
  return value.substr(0, sig + 10) + kRedacted;
}

// The order counts: "authorization" is not in IsSecretHeader's list, so without the first test its
// value would fall through to the last line and be printed whole.
std::string RedactedHeaderLine(const std::string& name, const std::string& value) {
  if (Lower(name) == "authorization") return name + ": " + RedactAuthorization(value);
  if (IsSecretHeader(name)) return name + ": " + kRedacted;
  return name + ": " + value;
}

// write may take less than it was given, so the loop goes on from what was accepted. An
// interrupted call is repeated; another error drops the rest of the text silently, as there is
// nowhere left to report it.
void WriteStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

const char kDumpRule[] = "-----------------------------------------------------\n";

// Collects the dump in one string and writes it at the end, so its lines are handed to WriteStderr
// together.
void DumpRequest(const std::string& op, const HttpRequest& req, const std::string& user_agent) {
  std::string out = "DEBUG: Request s3/" + op +
                    ":\n---[ REQUEST ]---------------------------------------\n";
  out += req.method + " " + req.url + " HTTP/1.1\n";
  for (const auto& [name, value] : req.headers) out += RedactedHeaderLine(name, value) + "\n";
  // User-Agent and Content-Length are not among req.headers, so the dump adds them itself.
  out += "User-Agent: " + user_agent + "\n";
  // A PUT without a body shows a length of 0; other methods without one show no such line.
  if (req.body != nullptr || req.method == "PUT")
    out += "Content-Length: " + std::to_string(req.body ? req.body_size : 0) + "\n";
  out += kDumpRule;
  WriteStderr(out);
}

void DumpReply(const std::string& op, const HttpReply& reply, const std::string& error_body) {
  std::string out = "DEBUG: Response s3/" + op +
                    ":\n---[ RESPONSE ]--------------------------------------\n";
  out += "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\n";
  for (const auto& [name, value] : reply.headers.items)
    out += RedactedHeaderLine(name, value) + "\n";
  // The body is shown for status 300 and up, and then when it has a '<' in it, as XML and HTML
  // documents do. Conclude passes an empty text for lower statuses.
  if (reply.status >= 300 && !error_body.empty() && error_body.find('<') != std::string::npos) {
    out += "\n" + error_body.substr(0, kDumpedErrorBody);
    // The dots tell a body cut at kDumpedErrorBody from one that ended there.
    if (error_body.size() > kDumpedErrorBody) out += "...";
    out += "\n";
  }
  out += kDumpRule;
  WriteStderr(out);
}

void DumpFailure(const std::string& op, const Error& failure) {
  WriteStderr("DEBUG: Send request s3/" + op + " failed: " + ErrorText(failure) + "\n");
}

// For an exchange that broke: status 0 and an empty request id, even when part of a reply had
// come. The transport's own error is kept as the cause.
Error RequestError(Error cause) {
  return std::make_shared<StorageError>("RequestError", "send request failed", 0, "",
                                        std::move(cause));
}

// For a reply that arrived but could not be used; unlike RequestError it carries the reply's
// status and request id.
Error SerializationError(const std::string& message, int status, const std::string& request_id,
                         Error cause) {
  return std::make_shared<StorageError>("SerializationError", message, status, request_id,
                                        std::move(cause));
}

// Validation of required parameters, in the order the input lists them.
class Validator {
 public:
  // `shape` is the input's type name, put before the field in messages, as in
  // "ListObjectsInput.Bucket".
  explicit Validator(std::string shape) : shape_(std::move(shape)) {}
  // An absent value and an empty one are different problems with different messages. With min_one
  // false an empty value passes and just an absent one is reported.
  void Required(const char* field, const OptString& value, bool min_one = true) {
    if (!value) {
      problems_.push_back("missing required field, " + shape_ + "." + field + ".");
    } else if (min_one && value->empty()) {
      problems_.push_back("minimum field size of 1, " + shape_ + "." + field + ".");
    }
  }
  // Returns nullptr when nothing was wrong. Otherwise one error holds the whole list: two bad
  // fields give "2 validation error(s) found." and a line for each.
  Error Done() const {
    if (problems_.empty()) return nullptr;
    std::string msg = std::to_string(problems_.size()) + " validation error(s) found.";
    for (const auto& p : problems_) msg += "\n- " + p;
    return std::make_shared<StorageError>("InvalidParameter", msg);
  }

 private:
  std::string shape_;
  std::vector<std::string> problems_;
};

}  // namespace

// What the client's requests share. It is reached through a pointer, so the addresses of its
// members hold for as long as the client lives.
struct Client::State {
  // Unset until the first request asks. The Result inside may be a failure, which is kept as well,
  // so loading is not tried again. Requests point into this value, so it must not be replaced once
  // set.
  std::optional<Result<Credentials>> credentials;
  // Added to LocalTime when signing. One request's correction serves the later ones too.
  int64_t clock_offset = 0;  // server time minus local time, after a skew reply
  Endpoint endpoint;
  // The pace of every attempt of the run, and the attempts waiting for it
  // in the order they came; while any wait, one timer is set for the first.
  Pacer pacer;
  // Shared pointers keep a request alive here, while no transfer refers to it.
  std::deque<std::shared_ptr<Request>> waiting;
  // True from setting the timer until it fires, so that a second one is not set beside it.
  bool pace_timer = false;
};

// What an operation asks for, before signing. Dispatch adds the caller's extra headers and query
// once; after that the attempts of the request read it unchanged.
struct Client::Call {
  Call(std::string op_name, std::string http_method, std::string encoded_path)
      : op(std::move(op_name)), method(std::move(http_method)), path(std::move(encoded_path)) {}
  std::string op;      // operation name, for dumps
  std::string method;  // "GET", ...
  std::string path;    // encoded path, "/" for the service root
  std::vector<QueryParam> query;
  HeaderList headers;  // signed and sent
  // Not owned. It must live until the request has ended, since a retry rewinds and reads it again.
  BodySource* body = nullptr;
  bool content_md5 = false;  // send the body unsigned under a signed Content-MD5
  BodyMeter meter;           // told of the body's bytes as they move; may be empty
  BodySink sink;             // receives the body of a 2xx reply
  bool keep_body = false;    // hold a 2xx reply's body (XML replies)
};

// What a decoder gets to see of the final reply.
struct Client::Reply {
  // 0 when no status line was received.
  int status = 0;
  std::string reason;
  Headers headers;
  // Filled for kept XML replies and, up to kMaxErrorBody, for replies outside 2xx; bytes given to
  // a sink are not here.
  std::string body;
};

// Does no network work and loads no credentials; a lack of credentials shows at the first request.
Client::Client(ClientOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  TransportOptions topt;
  topt.connect_timeout_seconds = options_.connect_timeout_seconds;
  topt.low_speed_seconds = options_.low_speed_seconds;
  topt.ca = ChooseCaLocation(
      [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
  transport_ = std::make_unique<Transport>(std::move(topt));
  state_->endpoint = ParseEndpoint(options_.endpoint);
}

// Defined here, where State is a complete type, which its unique_ptr needs in order to delete it.
Client::~Client() = default;

namespace {

// Builds the failure of a reply: from its <Error> document when it has one,
// else from the status's reason phrase.
Error ReplyFailure(int status, const std::string& wire_reason, const Headers& headers,
                   const XmlNode* root, std::string* code_out, std::string* server_time) {
  // Fallbacks are set up first: our own phrase for the status, then the one on the wire, then
  // "UnknownError". A reason "Not Found" without a document gives the code "NotFound" and the
  // message "Not Found".
  std::string reason = ReasonPhrase(status);
  if (reason.empty()) reason = wire_reason;
  std::string code = WithoutBlanks(reason);
  if (code.empty()) code = "UnknownError";
  std::string message = reason.empty() ? code : reason;
  std::string request_id = headers.Get("x-amz-request-id");
  ErrorDocument doc;
  // The document overrides field by field: one that has a code but no message keeps the reason
  // phrase as its message.
  if (root != nullptr && DecodeErrorDocument(*root, &doc)) {
    if (!doc.code.empty()) code = doc.code;
    if (!doc.message.empty()) message = doc.message;
    if (!doc.request_id.empty()) request_id = doc.request_id;
    // The service's clock as the document gives it; Conclude uses it when the Date header is
    // missing or unreadable. When absent, *server_time stays as the caller set it.
    if (const XmlNode* t = root->Child("ServerTime"); t != nullptr) *server_time = t->text;
  }
  *code_out = code;
  return std::make_shared<StorageError>(code, message, status, request_id);
}

}  // namespace

// The pointer leads into State and stays valid as long as the client does, which is why a Request
// can hold it across its attempts.
Result<const Credentials*> Client::LoadedCredentials() {
  State& st = *state_;
  if (!st.credentials)
    st.credentials = LoadCredentials(options_.home, [](const char* name) {
      return static_cast<const char*>(std::getenv(name));
    });
  // The stored failure is wrapped anew for each request that asks.
  if (!st.credentials->ok())
    return Error(std::make_shared<StorageError>("NoCredentialProviders",
                                                ErrorText(st.credentials->error())));
  return &st.credentials->value();
}

// Unix seconds, from the clock in the options when one is set. The correction for skew is not
// included; Launch adds it.
int64_t Client::LocalTime() const {
  return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

// The size and digests of an upload body, from one pass over it; the body
// is left rewound.
struct Client::Payload {
  // As the body's Size() reports it; DigestBody compares it with the bytes read when it computes a
  // digest.
  uint64_t size = 0;
  std::string sha256_hex;  // empty when the body is sent unsigned
  std::string md5;         // raw bytes; empty when not asked for
};

namespace {

using Payload = Client::Payload;

// Reads from the body's current position, so the body has to stand at its first byte on entry.
// After an error it may be left part-way.
Result<Payload> DigestBody(BodySource* body, bool sign, bool md5) {
  Payload p;
  if (body == nullptr) {
    // Signature Version 4 wants a hash even without a body: that of the empty string.
    p.sha256_hex = Sha256Hex("");
    return p;
  }
  Result<uint64_t> size = body->Size();
  if (!size.ok()) return size.error();
  p.size = *size;
  // With no digest wanted the body is not read, so it needs no rewind either.
  if (!sign && !md5) return p;
  Sha256 sha;
  Md5 digest;
  std::vector<char> buf(size_t{64} * 1024);
  uint64_t read = 0;
  for (;;) {
    Result<size_t> got = body->Read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    if (sign) sha.Update(buf.data(), *got);
    if (md5) digest.Update(buf.data(), *got);
    read += *got;
  }
  // Size and digests have to describe the same bytes, because the size goes into the request. A
  // stream that measured 100 bytes but gave 80 is refused here, before anything is sent.
  if (read != p.size)
    return NewError("request body changed while it was read: " + std::to_string(read) +
                    " bytes instead of " + std::to_string(p.size));
  if (sign) p.sha256_hex = sha.HexDigest();
  if (md5) p.md5 = digest.Digest();
  // Launch does not rewind before a first attempt; it relies on this.
  if (Error err = body->Rewind()) return err;
  return p;
}

}  // namespace

// Collects what one attempt's reply body is worth: a 2xx body goes to the
// call's receiver or is held for decoding; an error body is held (cut short)
// for its error document.
struct Client::Collector {
  std::string body;
  // Bytes handed to the sink in this attempt. DecideNextStep gets the number, since bytes a
  // receiver already has cannot be taken back.
  uint64_t delivered = 0;
  // Kept apart from the transport's failure, so that Conclude can return the receiver's own error.
  Error sink_error;
  bool too_large = false;

  // Called with each piece of the body; a returned error aborts the transfer. The status chooses
  // the way: an error reply's body does not reach the sink, even when the call has one.
  Error Take(const HttpReply& r, const char* data, size_t n, const Call& call, ReplyMeta* meta) {
    const BodySink& sink = call.sink;
    const bool keep = call.keep_body;
    const bool success = r.status >= 200 && r.status < 300;
    if (success && sink) {
      // Nothing delivered yet marks the first piece, so the headers are in place before the sink
      // runs.
      if (delivered == 0 && meta != nullptr) {
        // The receiver may want the headers (the length) before the bytes.
        meta->status = r.status;
        meta->reason = r.reason;
        meta->headers = r.headers;
      }
      // Counted before the sink is called, so a piece the sink refuses counts as delivered: it may
      // have used part of it.
      delivered += n;
      if (call.meter) call.meter(static_cast<int64_t>(n));
      sink_error = sink(data, n);
      return sink_error;
    }
    if (success && keep) {
      // Too much XML is an error, not a cut: a shortened listing could pass for a whole one.
      if (body.size() + n > kMaxXmlBody) {
        too_large = true;
        return NewError("reply body larger than " + std::to_string(kMaxXmlBody) + " bytes");
      }
      body.append(data, n);
    } else if (!success && body.size() < kMaxErrorBody) {
      // Error bodies are cut without failing. With 65000 bytes held and 1000 arriving, 536 are
      // added to reach 65536, and later pieces are dropped while the transfer runs on.
      body.append(data, std::min(n, kMaxErrorBody - body.size()));
    }
    return nullptr;
  }
};

namespace {

// Feeds the spread of the retry delays. The generator is seeded from the clock at first use; its
// state is shared between calls without a lock, so calls have to come from one thread.
unsigned RandomDraw() {
  static std::minstd_rand rng(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return static_cast<unsigned>(rng());
}

}  // namespace

// One request across its attempts.
struct Client::Request {
  // Shared with the closures of the attempt in flight, which read it while the transfer runs.
  std::shared_ptr<Call> call;
  CallOptions opt;
  std::function<void(Result<Reply>)> done;
  // Points into State::credentials; not owned.
  const Credentials* creds = nullptr;
  // The hex SHA-256 of the body, or the literal "UNSIGNED-PAYLOAD".
  std::string payload_hash;
  uint64_t body_size = 0;
  // Base path and call path together. The signer gets this text and the URL is built from it, so
  // the two agree.
  std::string path;
  std::string url;
  // Counts the transport's own resends as well as ours.
  int retries = 0;
  // Set once the request has been signed again with a corrected clock; reported to DecideNextStep
  // with the other facts.
  bool skew_corrected = false;
  int64_t started_ms = 0;  // when the last attempt went out (PaceNow)
};

// Runs anew for each attempt, because the signature covers the time `now`: a retry after a long
// wait must not carry the old one.
HttpRequest Client::SignedRequest(const Request& rq, int64_t now) const {
  const Call& call = *rq.call;
  SigningRequest sreq;
  sreq.method = call.method;
  sreq.encoded_path = rq.path;
  sreq.query = call.query;
  // Host is part of what gets signed, and it is sent with exactly this value.
  sreq.headers.emplace_back("Host", state_->endpoint.host);
  for (const auto& h : call.headers) sreq.headers.push_back(h);
  sreq.payload_hash = rq.payload_hash;
  SigningResult signed_req = SignV4(sreq, *rq.creds, options_.region, "s3", now);

  HttpRequest req;
  req.method = call.method;
  req.url = rq.url;
  // The headers sent are the very list that was signed; a change made in between would break the
  // signature. What the signer produced itself comes after them.
  req.headers = sreq.headers;
  for (const auto& h : signed_req.added_headers) req.headers.push_back(h);
  req.body = call.body;
  req.body_size = rq.body_size;
  req.meter = call.meter;
  return req;
}

// Bodies from this size on are hashed on the worker thread, so that the
// requests in flight keep moving meanwhile; smaller ones cost less than the
// hand-over.
constexpr uint64_t kOffloadDigestFrom = 1 << 20;

// Gets the call ready and passes it to Dispatch. A failure found here goes through a zero-delay
// timer, so `done` is not run inside this call and the caller may finish its own set-up first.
void Client::SendAsync(std::shared_ptr<Call> call, CallOptions opt,
                       std::function<void(Result<Reply>)> done) {
  // Moves `done` away, so it may be used once and just on paths that return straight after.
  auto fail_later = [this, &done](const Error& err) {
    auto shared_done = std::make_shared<std::function<void(Result<Reply>)>>(std::move(done));
    transport_->After(0, [shared_done, err] { (*shared_done)(err); });
  };
  Result<const Credentials*> creds = LoadedCredentials();
  if (!creds.ok()) return fail_later(creds.error());

  // Object bodies are sent unsigned under a signed Content-MD5, which the
  // service checks: one fast pass instead of a SHA-256 of every byte.
  const bool unsigned_body = call->body != nullptr && call->content_md5;
  // Three cases follow: a body with content_md5 gets an MD5 and no SHA-256, a body without it gets
  // a SHA-256, and no body gets the hash of nothing.
  const bool md5 = call->content_md5;
  if (call->body != nullptr) {
    Result<uint64_t> size = call->body->Size();
    if (!size.ok()) return fail_later(size.error());
    // A body of 1048576 bytes goes to the worker; one of 1048575 is digested right here.
    if (*size >= kOffloadDigestFrom) {
      // The slot passes the result between the two closures: the job fills it on the worker thread
      // and the completion reads it afterwards.
      auto payload = std::make_shared<std::optional<Result<Payload>>>();
      // The worker reads through this bare pointer, so the owner must neither use nor free the
      // body until the request ends.
      BodySource* body = call->body;
      transport_->Offload(
          [payload, body, unsigned_body, md5] {
            payload->emplace(DigestBody(body, !unsigned_body, md5));
          },
          [this, call, opt, done = std::move(done), payload, creds = *creds]() mutable {
            if (!(*payload)->ok()) {
              Error err = (*payload)->error();
              return done(err);
            }
            Dispatch(std::move(call), std::move(opt), std::move(done), creds, (*payload)->value());
          });
      return;
    }
  }
  // The inline way, for small bodies and for calls without one.
  Result<Payload> payload = DigestBody(call->body, !unsigned_body, md5);
  if (!payload.ok()) return fail_later(payload.error());
  Dispatch(std::move(call), std::move(opt), std::move(done), *creds, payload.value());
}

// Fixes what stays the same over the attempts: hash, size, path and URL. Time and signature are
// left to SignedRequest.
void Client::Dispatch(std::shared_ptr<Call> call, CallOptions opt,
                      std::function<void(Result<Reply>)> done, const Credentials* creds,
                      const Payload& payload) {
  const bool unsigned_body = call->body != nullptr && call->content_md5;
  auto rq = std::make_shared<Request>();
  rq->creds = creds;
  // The literal takes the place of the body's hash in the signature. The body is still tied to it
  // through Content-MD5, which is added to the signed headers below.
  rq->payload_hash = unsigned_body ? "UNSIGNED-PAYLOAD" : payload.sha256_hex;
  rq->body_size = payload.size;
  // A call may ask for an MD5 and yet have no body; it then gets no header and is signed with the
  // hash of the empty string.
  if (call->content_md5 && call->body != nullptr)
    call->headers.emplace_back("Content-MD5", Base64Encode(payload.md5));
  for (const auto& h : opt.extra_headers) call->headers.push_back(h);
  // Has to come before the URL is built, or these parameters would be signed but missing from the
  // URL.
  for (const auto& q : opt.extra_query) call->query.push_back(q);
  rq->path = state_->endpoint.base_path + call->path;
  rq->url = state_->endpoint.origin + rq->path +
            (call->query.empty() ? "" : "?" + CanonicalQuery(call->query));
  // Moved last, since the lines above still read through `call`.
  rq->call = std::move(call);
  rq->opt = std::move(opt);
  rq->done = std::move(done);
  Attempt(rq);
}

// Lends the transport's worker thread, which also digests large bodies, to the caller's own jobs.
void Client::Offload(std::function<void()> job, std::function<void()> done) {
  transport_->Offload(std::move(job), std::move(done));
}

namespace {

// Milliseconds of the monotonic clock, the pacer's time.
int64_t PaceNow() {
  // The steady clock does not jump when the system time is set. Its values mean nothing as dates
  // and cannot be compared with LocalTime.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Every attempt passes the pacer: it goes out at once unless a throttling
// reply has slowed the run, else it waits its turn behind the attempts that
// came before it.
void Client::Attempt(const std::shared_ptr<Request>& rq) {
  State& st = *state_;
  // The queue is looked at first: a newcomer that found the pace free while others wait would
  // otherwise overtake them.
  if (st.waiting.empty() && st.pacer.WaitMillis(PaceNow()) == 0) return Launch(rq);
  st.waiting.push_back(rq);
  ArmPaceTimer();
}

// Called whenever something waits; it does nothing while a timer is already set, because that one
// will serve the whole queue.
void Client::ArmPaceTimer() {
  State& st = *state_;
  if (st.pace_timer) return;
  st.pace_timer = true;
  // The pace may have come free since it was last asked, giving 0; at least 1 ms keeps this from
  // being a zero-delay timer.
  const int64_t wait = std::max<int64_t>(1, st.pacer.WaitMillis(PaceNow()));
  transport_->After(wait, [this] {
    // Cleared before the release, which may have to set the next timer. Were it still true,
    // ArmPaceTimer would return at once and the queue would stand still.
    state_->pace_timer = false;
    ReleaseWaiting();
  });
}

void Client::ReleaseWaiting() {
  State& st = *state_;
  // The wait is asked again after each launch, since Launch reports a start to the pacer and that
  // can close the gate for the next one.
  while (!st.waiting.empty() && st.pacer.WaitMillis(PaceNow()) == 0) {
    // Taken off the queue before the launch: Launch can end a request and run its callback, which
    // may start others and change the queue.
    std::shared_ptr<Request> rq = std::move(st.waiting.front());
    st.waiting.pop_front();
    Launch(rq);
  }
  if (!st.waiting.empty()) ArmPaceTimer();
}

// Sends one attempt. The time is taken here and not on joining the queue, so time spent waiting
// does not age the signature.
void Client::Launch(const std::shared_ptr<Request>& rq) {
  const Call& call = *rq->call;
  rq->started_ms = PaceNow();
  state_->pacer.Started(rq->started_ms);
  // A resend finds the body wherever the last attempt stopped reading. The first attempt finds it
  // at the start, as DigestBody left it.
  if (call.body != nullptr && (rq->retries > 0 || rq->skew_corrected)) {
    if (Error err = call.body->Rewind()) return rq->done(err);
  }
  HttpRequest req = SignedRequest(*rq, LocalTime() + state_->clock_offset);
  if (options_.debug) DumpRequest(call.op, req, kUserAgent);
  // A new collector for each attempt, so that a half-received body from a failed one is not joined
  // to the next.
  auto collector = std::make_shared<Collector>();
  transport_->Start(
      std::move(req),
      [collector, rq](const HttpReply& r, const char* data, size_t n) {
        return collector->Take(r, data, n, *rq->call, rq->opt.reply);
      },
      [this, rq, collector](HttpOutcome outcome) { Conclude(rq, std::move(outcome), *collector); });
}

// Ends an attempt in a fixed order: build the reply, gather the facts and the failure, tell the
// pacer, then act on the decision. The pacer comes before the decision is carried out because a
// resend asks it for the pace.
void Client::Conclude(const std::shared_ptr<Request>& rq, HttpOutcome outcome,
                      Collector& collected) {
  const Call& call = *rq->call;
  // A resend made by the transport on its own is one of our retries.
  if (outcome.sends > 1) rq->retries += outcome.sends - 1;

  Reply reply;
  reply.status = outcome.reply.status;
  reply.reason = ReasonPhrase(outcome.reply.status);
  if (reply.reason.empty()) reply.reason = outcome.reply.reason;
  reply.headers = std::move(outcome.reply.headers);
  reply.body = std::move(collected.body);
  // Status 0 means that no reply came, so what an earlier attempt left in the caller's meta is not
  // wiped. A later reply overwrites it.
  if (rq->opt.reply != nullptr && reply.status != 0) {
    rq->opt.reply->status = reply.status;
    rq->opt.reply->reason = reply.reason;
    rq->opt.reply->headers = reply.headers;
  }

  AttemptFacts facts;
  facts.method = call.method;
  facts.retries = rq->retries;
  // A negative max_retries in the call options means the client's setting; 0 is passed on as 0.
  facts.max_retries = rq->opt.max_retries >= 0 ? rq->opt.max_retries : options_.max_retries;
  facts.skew_corrected = rq->skew_corrected;
  // The uncorrected clock; the offset in force goes along separately.
  facts.local_time = LocalTime();
  facts.clock_offset = state_->clock_offset;
  facts.status = reply.status;
  facts.delivered = collected.delivered;
  Error failure;
  if (outcome.failure) {
    if (options_.debug) DumpFailure(call.op, outcome.failure);
    facts.exchange_failed = true;
    facts.sink_failed = collected.sink_error != nullptr || collected.too_large;
    facts.body_source_failed = outcome.aborted_by != nullptr;
    // The receiver's own error is returned as it is, so the caller sees what its sink raised and
    // not a transport error about an aborted transfer.
    if (collected.sink_error) {
      failure = collected.sink_error;
    } else if (collected.too_large) {
      failure = SerializationError("reply body too large", reply.status,
                                   reply.headers.Get("x-amz-request-id"), outcome.aborted_by);
    } else {
      failure = RequestError(outcome.failure);
    }
  } else {
    if (options_.debug) {
      // The dump's reply is put together again because the headers were moved out of `outcome`
      // above. It shows the reason from the wire.
      HttpReply shown{reply.status, outcome.reply.reason, reply.headers};
      DumpReply(call.op, shown, reply.status >= 300 ? reply.body : "");
    }
    const bool success = reply.status >= 200 && reply.status < 300;
    std::optional<XmlParseResult> parsed;
    // A 2xx body is parsed when the call kept it; other replies are parsed whenever they have a
    // body. A document that breaks off is still looked at here, for its root's name.
    if (!reply.body.empty() && (!success || call.keep_body)) parsed = ParseXml(reply.body);
    // The service can answer 200 and put an error document in the body. Such a reply must count as
    // a failure, or a copy that did not happen would be reported as done.
    const bool error_document = parsed && parsed->root.name == "Error";
    facts.success = success && !error_document;
    if (!facts.success) {
      std::string server_time;
      failure = ReplyFailure(reply.status, outcome.reply.reason, reply.headers,
                             parsed ? &parsed->root : nullptr, &facts.code, &server_time);
      // The server's time helps to tell a wrong local clock. The Date header comes first, the
      // document's ServerTime is the stand-by, and without either the fact stays unset.
      std::optional<Time> server = ParseHttpDate(reply.headers.Get("Date"));
      if (!server && !server_time.empty()) server = ParseIso8601(server_time);
      if (server) facts.server_time = server->unix_seconds;
    }
  }

  // A broken exchange, or an error reply that is no throttling, leaves the pace as it is.
  if (!facts.exchange_failed) {
    if (facts.success) {
      state_->pacer.Succeeded(rq->started_ms);
    } else if (IsThrottleReply(facts.status, facts.code)) {
      state_->pacer.Throttled(PaceNow());
    }
  }

  Decision next = DecideNextStep(facts);
  // The meter has already counted this attempt's upload. If 3000 bytes had gone out, it is told
  // -3000 here, so that the resend does not count them twice. An attempt that ends the request
  // keeps its count.
  if ((next.step == NextStep::kRetry || next.step == NextStep::kResign) && call.meter &&
      outcome.uploaded > 0) {
    // The bytes of this attempt go out again.
    call.meter(-static_cast<int64_t>(outcome.uploaded));
  }
  switch (next.step) {
    case NextStep::kDone: return rq->done(std::move(reply));
    case NextStep::kFail: return rq->done(failure);
    // Goes again without a delay and without using up a retry. The offset is stored for the
    // client, so later requests are signed with it from their first attempt.
    case NextStep::kResign:
      rq->skew_corrected = true;
      state_->clock_offset = next.clock_offset;
      return Attempt(rq);
    case NextStep::kRetry:
      // Raised before the delay is worked out, so a first retry asks BackoffMillis for number 1.
      // After the delay the request passes the pacer again, behind those already waiting.
      ++rq->retries;
      transport_->After(BackoffMillis(rq->retries, RandomDraw()), [this, rq] { Attempt(rq); });
      return;
  }
}

// Blocks by turning the transport's loop, so other requests of this client move on and their
// callbacks may run meanwhile.
Result<Client::Reply> Client::Send(Call& call, const CallOptions& opt) {
  auto shared = std::make_shared<Call>(std::move(call));
  std::optional<Result<Reply>> result;
  // Capturing a local by reference holds here because the function does not go on until `result`
  // is set.
  SendAsync(shared, opt, [&result](Result<Reply> r) { result = std::move(r); });
  while (!result) transport_->RunOnce(1000);
  // Hands the call back to the caller, now with the headers and query that Dispatch added.
  call = std::move(*shared);
  return std::move(*result);
}

namespace {

// Decodes the XML body of a successful reply; a document that breaks off
// is refused rather than read as a shorter listing.
template <class T, class Decode>
Result<T> DecodeXmlReply(const std::string& body, const Headers& headers, int status,
                         Decode decode) {
  // Conclude parsed this text too, but just to look for an error document; its tree is not handed
  // on.
  XmlParseResult parsed = ParseXml(body);
  std::string request_id = headers.Get("x-amz-request-id");
  if (!parsed.complete)
    return SerializationError("failed to decode S3 XML response", status, request_id,
                              NewError(parsed.fault));
  Result<T> out = decode(parsed.root);
  // A well-formed document with unexpected content gets the same message as a broken one; the
  // cause tells them apart.
  if (!out.ok())
    return SerializationError("failed to decode S3 XML response", status, request_id, out.error());
  return out;
}

// Relative to the service root; Dispatch puts the endpoint's base path before it.
std::string BucketPath(const std::string& bucket) { return "/" + UriEncode(bucket, false); }

}  // namespace

// Runs a started operation to its end: the synchronous form of every call.
template <class T>
Result<T> Client::Wait(const std::function<void(Done<T>)>& start) {
  std::optional<Result<T>> result;
  start([&result](Result<T> r) { result = std::move(r); });
  while (!result) transport_->RunOnce(1000);
  return std::move(*result);
}

// Sends `call`, then decodes its reply with `decode` for `done`.
template <class T>
void Client::SendThen(Call call, CallOptions opt, std::function<Result<T>(Reply&)> decode,
                      Done<T> done) {
  // The meter goes with the call, across its attempts.
  call.meter = std::move(opt.body_meter);
  SendAsync(std::make_shared<Call>(std::move(call)), std::move(opt),
            [decode = std::move(decode), done = std::move(done)](Result<Reply> r) {
              // Decoding happens once, after the last attempt, so a reply that cannot be decoded
              // is reported and not retried.
              if (!r.ok()) return done(r.error());
              done(decode(*r));
            });
}

// A refusal found before sending, reported from the loop like any other end.
template <class T>
void Client::FailLater(Error err, Done<T> done) {
  transport_->After(0, [err, done = std::move(done)] { done(err); });
}

// One turn of the loop. Transfers, pacing, backoff timers and callbacks depend on it, so requests
// stand still while nobody calls it.
void Client::RunOnce(int max_wait_ms, int wake_fd) { transport_->RunOnce(max_wait_ms, wake_fd); }

size_t Client::Pending() const { return transport_->Pending(); }

Result<ListBucketsOutput> Client::ListBuckets(const ListBucketsInput&, CallOptions opt) {
  Call call{"ListBuckets", "GET", "/"};
  call.keep_body = true;
  // Wait runs this lambda once, which is what permits it to move `call` out.
  return Wait<ListBucketsOutput>([&](Done<ListBucketsOutput> done) {
    SendThen<ListBucketsOutput>(
        std::move(call), opt,
        [](Reply& r) {
          return DecodeXmlReply<ListBucketsOutput>(
              r.body, r.headers, r.status,
              [](const XmlNode& root) { return DecodeListBuckets(root); });
        },
        std::move(done));
  });
}

// What is needed from `in` is copied into the call, so the input may go away as soon as this
// returns.
void Client::StartListObjects(const ListObjectsInput& in, CallOptions opt,
                              Done<ListObjectsOutput> done) {
  Validator v("ListObjectsInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return FailLater(err, std::move(done));
  Call call{"ListObjects", "GET", BucketPath(*in.Bucket)};
  // A key may hold characters that XML 1.0 cannot carry (most control
  // characters), and a reply naming it as it is cannot be parsed. Unless the
  // caller chose an encoding, the names are asked for URL-encoded and decoded
  // here, so callers always see them as stored.
  const bool decode_names = !in.EncodingType;
  if (in.Delimiter) call.query.emplace_back("delimiter", *in.Delimiter);
  // Sent in either case: the caller's choice, or "url" when it made none.
  call.query.emplace_back("encoding-type", in.EncodingType.value_or("url"));
  if (in.Marker) call.query.emplace_back("marker", *in.Marker);
  if (in.MaxKeys) call.query.emplace_back("max-keys", std::to_string(*in.MaxKeys));
  if (in.Prefix) call.query.emplace_back("prefix", *in.Prefix);
  if (in.RequestPayer) call.headers.emplace_back("x-amz-request-payer", *in.RequestPayer);
  call.keep_body = true;
  SendThen<ListObjectsOutput>(
      std::move(call), std::move(opt),
      [decode_names](Reply& r) {
        Result<ListObjectsOutput> out = DecodeXmlReply<ListObjectsOutput>(
            r.body, r.headers, r.status,
            [](const XmlNode& root) { return DecodeListObjects(root); });
        // A caller that named an encoding itself gets the names as the reply has them.
        if (out.ok() && decode_names) DecodeUrlEncodedNames(*out);
        return out;
      },
      std::move(done));
}

Result<ListObjectsOutput> Client::ListObjects(const ListObjectsInput& in, CallOptions opt) {
  return Wait<ListObjectsOutput>(
      [&](Done<ListObjectsOutput> done) { StartListObjects(in, opt, std::move(done)); });
}

// A reply to HEAD has no body, so a failure takes its code and message from the status: there is
// no error document to read.
Result<HeadBucketOutput> Client::HeadBucket(const HeadBucketInput& in, const CallOptions& opt) {
  Validator v("HeadBucketInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"HeadBucket", "HEAD", BucketPath(*in.Bucket)};
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return HeadBucketOutput{};
}

Result<CreateBucketOutput> Client::CreateBucket(const CreateBucketInput& in,
                                                const CallOptions& opt) {
  Validator v("CreateBucketInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"CreateBucket", "PUT", BucketPath(*in.Bucket)};
  if (in.ACL) call.headers.emplace_back("x-amz-acl", *in.ACL);
  // The location in the input wins over the client's region, even when it is empty; an empty one
  // then sends no body.
  std::string location = options_.region;
  if (in.CreateBucketConfiguration && in.CreateBucketConfiguration->LocationConstraint)
    location = *in.CreateBucketConfiguration->LocationConstraint;
  // Lives in this frame, which is enough for the bare pointer in the call because Send returns
  // after the last attempt.
  std::optional<StringBody> body;
  // S3 takes a request without a location as us-east-1 and does not accept that name as a
  // constraint, so the body is left out for it.
  if (!location.empty() && location != "us-east-1") {
    body.emplace(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>" +
        location + "</LocationConstraint></CreateBucketConfiguration>");
    call.body = &*body;
  }
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DecodeCreateBucket(r->headers);
}

Result<DeleteBucketOutput> Client::DeleteBucket(const DeleteBucketInput& in,
                                                const CallOptions& opt) {
  Validator v("DeleteBucketInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"DeleteBucket", "DELETE", BucketPath(*in.Bucket)};
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DeleteBucketOutput{};
}

// The synchronous form builds its own call and reports a refused input by its return value.
Result<HeadObjectOutput> Client::HeadObject(const HeadObjectInput& in, const CallOptions& opt) {
  Validator v("HeadObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return err;
  Call call{"HeadObject", "HEAD", EncodePath(*in.Bucket, *in.Key)};
  if (in.VersionId) call.query.emplace_back("versionId", *in.VersionId);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DecodeHeadObject(r->headers);
}

// Sends the same request as HeadObject, but a refused input reaches the caller through `done`,
// from the loop.
void Client::StartHeadObject(const HeadObjectInput& in, CallOptions opt,
                             Done<HeadObjectOutput> done) {
  Validator v("HeadObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return FailLater(err, std::move(done));
  Call call{"HeadObject", "HEAD", EncodePath(*in.Bucket, *in.Key)};
  if (in.VersionId) call.query.emplace_back("versionId", *in.VersionId);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  SendThen<HeadObjectOutput>(
      std::move(call), std::move(opt), [](Reply& r) { return DecodeHeadObject(r.headers); },
      std::move(done));
}

void Client::StartGetObject(const GetObjectInput& in, BodySink sink, CallOptions opt,
                            Done<GetObjectOutput> done) {
  Validator v("GetObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return FailLater(err, std::move(done));
  Call call{"GetObject", "GET", EncodePath(*in.Bucket, *in.Key)};
  if (in.VersionId) call.query.emplace_back("versionId", *in.VersionId);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  // A sink that drops the bytes stands in for a missing one. The body then still goes through
  // Take's sink branch, which fills the reply meta early and counts the bytes for the meter.
  call.sink = sink ? std::move(sink) : [](const char*, size_t) -> Error { return nullptr; };
  SendThen<GetObjectOutput>(
      std::move(call), std::move(opt), [](Reply& r) { return DecodeGetObject(r.headers); },
      std::move(done));
}

Result<GetObjectOutput> Client::GetObject(const GetObjectInput& in, const BodySink& sink,
                                          CallOptions opt) {
  return Wait<GetObjectOutput>(
      [&](Done<GetObjectOutput> done) { StartGetObject(in, sink, opt, std::move(done)); });
}

// in.Body is borrowed: `in` itself may go once this returns, but the body must stay until `done`
// has run.
void Client::StartPutObject(const PutObjectInput& in, CallOptions opt, Done<PutObjectOutput> done) {
  Validator v("PutObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return FailLater(err, std::move(done));
  Call call{"PutObject", "PUT", EncodePath(*in.Bucket, *in.Key)};
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  call.body = in.Body;
  // With no body there is nothing to take an MD5 of; the request is then signed with the hash of
  // the empty string.
  call.content_md5 = in.Body != nullptr;
  SendThen<PutObjectOutput>(
      std::move(call), std::move(opt), [](Reply& r) { return DecodePutObject(r.headers); },
      std::move(done));
}

Result<PutObjectOutput> Client::PutObject(const PutObjectInput& in, CallOptions opt) {
  return Wait<PutObjectOutput>(
      [&](Done<PutObjectOutput> done) { StartPutObject(in, opt, std::move(done)); });
}

void Client::StartCopyObject(const CopyObjectInput& in, CallOptions opt,
                             Done<CopyObjectOutput> done) {
  Validator v("CopyObjectInput");
  v.Required("Bucket", in.Bucket);
  // An absent source is refused here; an empty one is passed on for the service to judge.
  v.Required("CopySource", in.CopySource, /*min_one=*/false);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return FailLater(err, std::move(done));
  Call call{"CopyObject", "PUT", EncodePath(*in.Bucket, *in.Key)};
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  call.headers.emplace_back("x-amz-copy-source", UriEncode(*in.CopySource, true));
  if (in.MetadataDirective)
    call.headers.emplace_back("x-amz-metadata-directive", *in.MetadataDirective);
  // The result is in the XML, and a copy can fail after a 200; keeping the body lets Conclude see
  // an error document.
  call.keep_body = true;
  SendThen<CopyObjectOutput>(
      std::move(call), std::move(opt),
      [](Reply& r) {
        const Headers& headers = r.headers;
        return DecodeXmlReply<CopyObjectOutput>(
            r.body, headers, r.status,
            [&headers](const XmlNode& root) { return DecodeCopyObject(root, headers); });
      },
      std::move(done));
}

Result<CopyObjectOutput> Client::CopyObject(const CopyObjectInput& in, CallOptions opt) {
  return Wait<CopyObjectOutput>(
      [&](Done<CopyObjectOutput> done) { StartCopyObject(in, opt, std::move(done)); });
}

void Client::StartDeleteObject(const DeleteObjectInput& in, CallOptions opt,
                               Done<DeleteObjectOutput> done) {
  Validator v("DeleteObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return FailLater(err, std::move(done));
  Call call{"DeleteObject", "DELETE", EncodePath(*in.Bucket, *in.Key)};
  SendThen<DeleteObjectOutput>(
      std::move(call), std::move(opt), [](Reply& r) { return DecodeDeleteObject(r.headers); },
      std::move(done));
}

namespace {

// Declared ahead of its definition below. The unnamed namespaces of one source file are the same
// namespace, so both name one function.
std::string XmlEscape(const std::string& text);

}  // namespace

// Success means that the service answered, not that the keys are gone: one reply can list deleted
// keys and failed ones, so callers have to look at both lists.
void Client::StartDeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                CallOptions opt, Done<DeleteObjectsResult> done) {
  // S3 takes at most 1000 keys in one such request; the caller has to split longer lists.
  if (keys.empty() || keys.size() > 1000)
    return FailLater(NewError("DeleteObjects: from 1 to 1000 keys at once"), std::move(done));
  // With Quiet false the reply names the deleted keys too, and `deleted` is filled from those
  // entries.
  std::string doc =
      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>false</Quiet>";
  for (const std::string& key : keys) {
    // Escaping cannot help with characters that XML 1.0 forbids, such as most control characters.
    // One such key refuses the whole batch before anything is sent.
    if (!FitsXmlText(key))
      return FailLater(NewError("DeleteObjects: a key that XML text cannot hold"), std::move(done));
    doc += "<Object><Key>" + XmlEscape(key) + "</Key></Object>";
  }
  doc += "</Delete>";
  Call call{"DeleteObjects", "POST", BucketPath(bucket)};
  call.query.emplace_back("delete", "");
  // The call holds a bare pointer, so the decoding closure below shares ownership and keeps the
  // document alive through the retries.
  auto body = std::make_shared<StringBody>(std::move(doc));
  call.body = body.get();
  call.content_md5 = true;
  call.keep_body = true;
  SendThen<DeleteObjectsResult>(
      std::move(call), std::move(opt),
      [body](Reply& r) {
        return DecodeXmlReply<DeleteObjectsResult>(
            r.body, r.headers, r.status, [](const XmlNode& root) -> Result<DeleteObjectsResult> {
              DeleteObjectsResult out;
              for (const XmlNode& node : root.children) {
                const XmlNode* key = node.Child("Key");
                // An entry without a key cannot be matched to a request, so it is passed over.
                if (key == nullptr) continue;
                if (node.name == "Deleted") {
                  DeletedKey d;
                  d.key = key->text;
                  if (const XmlNode* m = node.Child("DeleteMarker")) {
                    // Another text than these two leaves the field at its default.
                    if (m->text == "true") d.delete_marker = true;
                    if (m->text == "false") d.delete_marker = false;
                  }
                  // The version of the delete marker is preferred; the plain version id is used
                  // when the marker's is absent.
                  const XmlNode* v = node.Child("DeleteMarkerVersionId");
                  if (v == nullptr) v = node.Child("VersionId");
                  if (v != nullptr && !v->text.empty()) d.version_id = v->text;
                  out.deleted.push_back(std::move(d));
                } else if (node.name == "Error") {
                  KeyNotDeleted e;
                  e.key = key->text;
                  if (const XmlNode* c = node.Child("Code")) e.code = c->text;
                  if (const XmlNode* m = node.Child("Message")) e.message = m->text;
                  out.errors.push_back(std::move(e));
                }
              }
              return out;
            });
      },
      std::move(done));
}

Result<DeleteObjectOutput> Client::DeleteObject(const DeleteObjectInput& in, CallOptions opt) {
  return Wait<DeleteObjectOutput>(
      [&](Done<DeleteObjectOutput> done) { StartDeleteObject(in, opt, std::move(done)); });
}

// ---- multipart uploads ----

namespace {

// Takes raw text and goes over it once, so text that is already escaped would have its ampersands
// escaped again. Quotes are covered too, since ETags usually come with them.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UploadPath(const std::string& bucket, const std::string& key) {
  return EncodePath(bucket, key);
}

// The text of `child` below the reply's root. The root's name is not
// checked: services name it differently ("...Result", "...Response").
Result<std::string> ChildText(const XmlNode& root, const char* root_name, const char* child) {
  const XmlNode* node = root.Child(child);
  // A missing child and an empty one are the same failure, as neither gives a usable value.
  // `root_name` serves the message alone.
  if (node == nullptr || node->text.empty())
    return NewError(std::string("no <") + child + "> in the <" + root_name + "> reply");
  return node->text;
}

// The uploads of a ListMultipartUploads reply.
Result<UploadsInProgress> DecodeUploads(const XmlNode& root) {
  UploadsInProgress page;
  for (const XmlNode& node : root.children) {
    // Other children of the root, such as the echoed request parameters, are passed over.
    if (node.name != "Upload") continue;
    // Each child is optional: one that is missing leaves its field at the default and the upload
    // is still listed.
    UploadInProgress upload;
    if (const XmlNode* key = node.Child("Key")) upload.key = key->text;
    if (const XmlNode* id = node.Child("UploadId")) upload.upload_id = id->text;
    if (const XmlNode* initiator = node.Child("Initiator")) {
      if (const XmlNode* id = initiator->Child("ID")) upload.initiator_id = id->text;
    }
    if (const XmlNode* when = node.Child("Initiated")) {
      // A time that cannot be parsed does not fail the page; `initiated` keeps its default.
      if (std::optional<Time> t = ParseIso8601(when->text)) upload.initiated = t->unix_seconds;
    }
    page.uploads.push_back(std::move(upload));
  }
  return page;
}

}  // namespace

// Opens the upload and gives `done` its id, which the part, complete and abort calls need. The
// target is not validated here.
void Client::StartCreateMultipartUpload(const MultipartTarget& in, CallOptions opt,
                                        Done<std::string> done) {
  Call call{"CreateMultipartUpload", "POST", UploadPath(in.bucket, in.key)};
  call.query.emplace_back("uploads", "");
  if (!in.content_type.empty()) call.headers.emplace_back("Content-Type", in.content_type);
  // Metadata names are given without the prefix: "owner" is sent as "x-amz-meta-owner".
  for (const auto& [name, value] : in.metadata)
    call.headers.emplace_back("x-amz-meta-" + name, value);
  for (const auto& header : in.headers) call.headers.push_back(header);
  call.keep_body = true;
  SendThen<std::string>(
      std::move(call), std::move(opt),
      [](Reply& r) {
        return DecodeXmlReply<std::string>(r.body, r.headers, r.status, [](const XmlNode& root) {
          // A reply without an id is a failure, because no part could be sent to such an upload.
          return ChildText(root, "InitiateMultipartUploadResult", "UploadId");
        });
      },
      std::move(done));
}

// Gives `done` the part's ETag, to be kept for StartCompleteMultipartUpload. `body` is borrowed
// until then, since a retry reads it again.
void Client::StartUploadPart(const MultipartTarget& in, const std::string& upload_id,
                             int part_number, BodySource* body, CallOptions opt,
                             Done<std::string> done) {
  Call call{"UploadPart", "PUT", UploadPath(in.bucket, in.key)};
  call.query.emplace_back("partNumber", std::to_string(part_number));
  call.query.emplace_back("uploadId", upload_id);
  call.body = body;
  call.content_md5 = true;
  SendThen<std::string>(
      std::move(call), std::move(opt),
      [](Reply& r) -> Result<std::string> {
        std::string etag = r.headers.Get("ETag");
        // A part without an ETag could not be named when the upload is completed, so a 2xx reply
        // lacking one fails here.
        if (etag.empty()) return NewError("UploadPart: no ETag in the reply");
        return etag;
      },
      std::move(done));
}

void Client::StartUploadPartCopy(const MultipartTarget& in, const std::string& upload_id,
                                 int part_number, const CopyPartSource& source, CallOptions opt,
                                 Done<std::string> done) {
  Call call{"UploadPartCopy", "PUT", UploadPath(in.bucket, in.key)};
  call.query.emplace_back("partNumber", std::to_string(part_number));
  call.query.emplace_back("uploadId", upload_id);
  call.headers.emplace_back("x-amz-copy-source",
                            UriEncode("/" + source.bucket + "/" + source.key, true));
  // Both ends are included, as in HTTP ranges: first 0 and last 1048575 copy 1048576 bytes.
  call.headers.emplace_back("x-amz-copy-source-range", "bytes=" + std::to_string(source.first) +
                                                           "-" + std::to_string(source.last));
  // Ties the copy to one state of the source: if its ETag no longer matches, the service refuses,
  // and parts of two different objects are not mixed.
  if (!source.if_match.empty())
    call.headers.emplace_back("x-amz-copy-source-if-match", source.if_match);
  // A copy may fail after its 200 has begun: the reply is then an error
  // document, which the keeping of the body makes a failure.
  call.keep_body = true;
  SendThen<std::string>(
      std::move(call), std::move(opt),
      [](Reply& r) {
        return DecodeXmlReply<std::string>(r.body, r.headers, r.status, [](const XmlNode& root) {
          return ChildText(root, "CopyPartResult", "ETag");
        });
      },
      std::move(done));
}

// Puts the parts together in the order of `etags` and gives `done` the finished object's ETag,
// which may be empty.
void Client::StartCompleteMultipartUpload(const MultipartTarget& in, const std::string& upload_id,
                                          const std::vector<std::string>& etags,
                                          Done<std::string> done) {
  Call call{"CompleteMultipartUpload", "POST", UploadPath(in.bucket, in.key)};
  call.query.emplace_back("uploadId", upload_id);
  std::string doc = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (size_t i = 0; i < etags.size(); ++i) {
    // The part number is the position plus one: etags[0] belongs to part 1. The list must
    // therefore be in part order and without gaps.
    doc += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
           XmlEscape(etags[i]) + "</ETag></Part>";
  }
  doc += "</CompleteMultipartUpload>";
  // Owned by the decoding closure below, as the call has a bare pointer. Without content_md5 this
  // document is signed by its SHA-256.
  auto body = std::make_shared<StringBody>(std::move(doc));
  call.body = body.get();
  call.keep_body = true;
  SendThen<std::string>(
      std::move(call), {},
      [body](Reply& r) {
        // The service may answer 200 and still fail: that reply is an <Error>
        // document, turned into a failure before this point.
        // Some services leave the ETag out or empty: "" then.
        return DecodeXmlReply<std::string>(r.body, r.headers, r.status,
                                           [](const XmlNode& root) -> Result<std::string> {
                                             const XmlNode* etag = root.Child("ETag");
                                             return etag != nullptr ? etag->text : std::string();
                                           });
      },
      std::move(done));
}

// `done` gets true or an error; false does not occur.
void Client::StartAbortMultipartUpload(const MultipartTarget& in, const std::string& upload_id,
                                       Done<bool> done) {
  Call call{"AbortMultipartUpload", "DELETE", UploadPath(in.bucket, in.key)};
  call.query.emplace_back("uploadId", upload_id);
  SendThen<bool>(
      std::move(call), {}, [](Reply&) -> Result<bool> { return true; }, std::move(done));
}

void Client::StartListMultipartUploads(const std::string& bucket, const std::string& prefix,
                                       Done<UploadsInProgress> done) {
  Call call{"ListMultipartUploads", "GET", BucketPath(bucket)};
  call.query.emplace_back("prefix", prefix);
  call.query.emplace_back("uploads", "");
  call.keep_body = true;
  SendThen<UploadsInProgress>(
      std::move(call), {},
      [](Reply& r) {
        Result<UploadsInProgress> page = DecodeXmlReply<UploadsInProgress>(
            r.body, r.headers, r.status,
            [](const XmlNode& root) -> Result<UploadsInProgress> { return DecodeUploads(root); });
        if (page.ok()) {
          // The uploads' start times and this one both come from the service, so an upload's age
          // can be worked out without the local clock. An unreadable Date leaves server_time at
          // its default.
          if (std::optional<Time> date = ParseHttpDate(r.headers.Get("Date")))
            page->server_time = date->unix_seconds;
        }
        return page;
      },
      std::move(done));
}

void Client::After(int ms, std::function<void()> fn) { transport_->After(ms, std::move(fn)); }

// Reads a document from the service root, with `query` naming which one, and returns the parsed
// tree undecoded.
Result<XmlParseResult> Client::GetServiceSubresource(const std::vector<QueryParam>& query,
                                                     const CallOptions& opt) {
  Call call{"GetServiceSubresource", "GET", "/"};
  call.query = query;
  call.keep_body = true;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  // Unlike DecodeXmlReply, this does not refuse a document that breaks off; the caller has to look
  // at `complete` and `fault`.
  return ParseXml(r->body);
}

}  // namespace rerizad::storage
