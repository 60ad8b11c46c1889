#include "storage/client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "storage/credentials.h"
#include "storage/decode.h"
#include "storage/signer.h"
#include "storage/storage_error.h"
#include "storage/transport.h"
#include "util/time.h"

namespace rerizad::storage {

namespace {

// Error replies are small documents; anything past this is dropped.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Listings and other XML replies are held whole to be decoded.
constexpr size_t kMaxXmlBody = 64 * 1024 * 1024;
// The service refuses signatures further than this from its own clock.
constexpr int64_t kMaxSkewSeconds = 5 * 60;
// How much of an error reply's body a debug dump shows.
constexpr size_t kDumpedErrorBody = 1024;

const char kRedacted[] = "<redacted>";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string WithoutBlanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// The parts of the endpoint: "scheme://authority" for URLs, the base path
// prepended to every request path, and the Host header value.
struct Endpoint {
  std::string origin;
  std::string base_path;
  std::string host;
};

Endpoint ParseEndpoint(std::string endpoint) {
  Endpoint ep;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  size_t scheme_end = endpoint.find("://");
  std::string scheme = Lower(endpoint.substr(0, scheme_end));
  size_t auth_begin = scheme_end + 3;
  size_t path_begin = endpoint.find_first_of("/?#", auth_begin);
  std::string authority = endpoint.substr(auth_begin, path_begin == std::string::npos
                                                          ? std::string::npos
                                                          : path_begin - auth_begin);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (path_begin != std::string::npos && endpoint[path_begin] == '/') {
    size_t path_end = endpoint.find_first_of("?#", path_begin);
    ep.base_path = endpoint.substr(path_begin, path_end == std::string::npos
                                                   ? std::string::npos
                                                   : path_end - path_begin);
    while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
  }
  ep.origin = scheme + "://" + authority;

  // Host header: the host, plus the port only when it is not the scheme's own.
  std::string host = authority, port;
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = host.substr(colon + 1);
    host.erase(colon);
  }
  bool default_port = port.empty() || (scheme == "http" && port == "80") ||
                      (scheme == "https" && port == "443");
  ep.host = default_port ? host : host + ":" + port;
  return ep;
}

bool IsThrottleOrTimeoutCode(const std::string& code) {
  static const std::set<std::string> codes = {
      "Throttling",        "ThrottlingException",        "ThrottledException",
      "SlowDown",          "RequestLimitExceeded",       "RequestThrottled",
      "RequestThrottledException", "TooManyRequests",     "TooManyRequestsException",
      "ProvisionedThroughputExceededException",           "PriorRequestNotComplete",
      "RequestTimeout",    "RequestTimeoutException",    "InternalError",
  };
  return codes.count(code) != 0;
}

bool IsRetryableReply(int status, const std::string& code) {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return IsThrottleOrTimeoutCode(code);
  }
}

void Backoff(int attempt) {
  static std::minstd_rand rng(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  int ms = 100 * attempt + static_cast<int>(rng() % 201);
  if (ms > 300) ms = 300;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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
  size_t sig = value.find("Signature=");
  if (sig == std::string::npos) return kRedacted;
  return value.substr(0, sig + 10) + kRedacted;
}

std::string RedactedHeaderLine(const std::string& name, const std::string& value) {
  if (Lower(name) == "authorization") return name + ": " + RedactAuthorization(value);
  if (IsSecretHeader(name)) return name + ": " + kRedacted;
  return name + ": " + value;
}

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

void DumpRequest(const std::string& op, const HttpRequest& req, const std::string& user_agent) {
  std::string out = "DEBUG: Request s3/" + op + ":\n---[ REQUEST ]---------------------------------------\n";
  out += req.method + " " + req.url + " HTTP/1.1\n";
  for (const auto& [name, value] : req.headers) out += RedactedHeaderLine(name, value) + "\n";
  out += "User-Agent: " + user_agent + "\n";
  if (req.body != nullptr || req.method == "PUT")
    out += "Content-Length: " + std::to_string(req.body ? req.body_size : 0) + "\n";
  out += kDumpRule;
  WriteStderr(out);
}

void DumpReply(const std::string& op, const HttpReply& reply, const std::string& error_body) {
  std::string out = "DEBUG: Response s3/" + op + ":\n---[ RESPONSE ]--------------------------------------\n";
  out += "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\n";
  for (const auto& [name, value] : reply.headers.items) out += RedactedHeaderLine(name, value) + "\n";
  if (reply.status >= 300 && !error_body.empty() && error_body.find('<') != std::string::npos) {
    out += "\n" + error_body.substr(0, kDumpedErrorBody);
    if (error_body.size() > kDumpedErrorBody) out += "...";
    out += "\n";
  }
  out += kDumpRule;
  WriteStderr(out);
}

void DumpFailure(const std::string& op, const Error& failure) {
  WriteStderr("DEBUG: Send request s3/" + op + " failed: " + ErrorText(failure) + "\n");
}

Error RequestError(Error cause) {
  return std::make_shared<StorageError>("RequestError", "send request failed", 0, "",
                                        std::move(cause));
}

Error SerializationError(const std::string& message, int status, const std::string& request_id,
                         Error cause) {
  return std::make_shared<StorageError>("SerializationError", message, status, request_id,
                                        std::move(cause));
}

// Validation of required parameters, in the order the input lists them.
class Validator {
 public:
  explicit Validator(std::string shape) : shape_(std::move(shape)) {}
  void Required(const char* field, const OptString& value, bool min_one = true) {
    if (!value) {
      problems_.push_back("missing required field, " + shape_ + "." + field + ".");
    } else if (min_one && value->empty()) {
      problems_.push_back("minimum field size of 1, " + shape_ + "." + field + ".");
    }
  }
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

struct Client::State {
  std::optional<Result<Credentials>> credentials;
  int64_t clock_offset = 0;  // server time minus local time, after a skew reply
  Endpoint endpoint;
};

struct Client::Call {
  Call(std::string op_name, std::string http_method, std::string encoded_path)
      : op(std::move(op_name)), method(std::move(http_method)), path(std::move(encoded_path)) {}
  std::string op;      // operation name, for dumps
  std::string method;  // "GET", ...
  std::string path;    // encoded path, "/" for the service root
  std::vector<QueryParam> query;
  HeaderList headers;  // signed and sent
  BodySource* body = nullptr;
  const BodySink* sink = nullptr;  // receives the body of a 2xx reply
  bool keep_body = false;          // hold a 2xx reply's body (XML replies)
};

struct Client::Reply {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  TransportOptions topt;
  topt.connect_timeout_seconds = options_.connect_timeout_seconds;
  topt.low_speed_seconds = options_.low_speed_seconds;
  topt.ca = ChooseCaLocation([](const char* name) {
    return static_cast<const char*>(std::getenv(name));
  });
  transport_ = std::make_unique<Transport>(std::move(topt));
  state_->endpoint = ParseEndpoint(options_.endpoint);
}

Client::~Client() = default;

namespace {

// Builds the failure of a reply: from its <Error> document when it has one,
// else from the status's reason phrase.
Error ReplyFailure(int status, const std::string& wire_reason, const Headers& headers,
                   const XmlNode* root, std::string* code_out, std::string* server_time) {
  std::string reason = ReasonPhrase(status);
  if (reason.empty()) reason = wire_reason;
  std::string code = WithoutBlanks(reason);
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

Result<Client::Reply> Client::Send(Call& call, const CallOptions& opt) {
  State& st = *state_;
  auto LocalTime = [this] {
    return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
  };
  if (!st.credentials) st.credentials = LoadCredentials(options_.home, [](const char* name) {
    return static_cast<const char*>(std::getenv(name));
  });
  if (!st.credentials->ok())
    return Error(std::make_shared<StorageError>("NoCredentialProviders",
                                                ErrorText(st.credentials->error())));
  const Credentials& creds = st.credentials->value();

  // Hash the payload by streaming it, then rewind it for sending.
  std::string payload_hash = Sha256Hex("");
  uint64_t body_size = 0;
  if (call.body != nullptr) {
    Result<uint64_t> size = call.body->Size();
    if (!size.ok()) return size.error();
    body_size = *size;
    Sha256 hash;
    std::vector<char> buf(64 * 1024);
    uint64_t hashed = 0;
    for (;;) {
      Result<size_t> got = call.body->Read(buf.data(), buf.size());
      if (!got.ok()) return got.error();
      if (*got == 0) break;
      hash.Update(buf.data(), *got);
      hashed += *got;
    }
    if (hashed != body_size)
      return NewError("request body changed while it was read: " + std::to_string(hashed) +
                      " bytes instead of " + std::to_string(body_size));
    payload_hash = hash.HexDigest();
    if (Error err = call.body->Rewind()) return err;
  }

  for (const auto& h : opt.extra_headers) call.headers.push_back(h);

  std::string path = st.endpoint.base_path + call.path;
  std::string query = CanonicalQuery(call.query);
  std::string url = st.endpoint.origin + path + (call.query.empty() ? "" : "?" + query);
  const std::string user_agent = "rerizad/1.0.0";

  int retries = 0;
  bool skew_corrected = false;
  bool first_send = true;
  for (;;) {
    if (!first_send && call.body != nullptr) {
      if (Error err = call.body->Rewind()) return err;
    }
    first_send = false;

    int64_t now = LocalTime() + st.clock_offset;
    SigningRequest sreq;
    sreq.method = call.method;
    sreq.encoded_path = path;
    sreq.query = call.query;
    sreq.headers.emplace_back("Host", st.endpoint.host);
    for (const auto& h : call.headers) sreq.headers.push_back(h);
    sreq.payload_hash = payload_hash;
    SigningResult signed_req = SignV4(sreq, creds, options_.region, "s3", now);

    HttpRequest req;
    req.method = call.method;
    req.url = url;
    req.headers = sreq.headers;
    for (const auto& h : signed_req.added_headers) req.headers.push_back(h);
    req.body = call.body;
    req.body_size = body_size;
    if (options_.debug) DumpRequest(call.op, req, user_agent);

    Reply reply;
    uint64_t delivered = 0;
    Error sink_error;
    bool body_too_large = false;
    ReplyBodyHandler on_body = [&](const HttpReply& r, const char* data, size_t n) -> Error {
      bool success = r.status >= 200 && r.status < 300;
      if (success && call.sink != nullptr) {
        delivered += n;
        sink_error = (*call.sink)(data, n);
        return sink_error;
      }
      if (success && call.keep_body) {
        if (reply.body.size() + n > kMaxXmlBody) {
          body_too_large = true;
          return NewError("reply body larger than " + std::to_string(kMaxXmlBody) + " bytes");
        }
        reply.body.append(data, n);
      } else if (!success && reply.body.size() < kMaxErrorBody) {
        reply.body.append(data, std::min(n, kMaxErrorBody - reply.body.size()));
      }
      return nullptr;
    };

    HttpOutcome outcome = transport_->Perform(req, on_body);
    // A resend made by the transport on its own is one of our retries.
    if (outcome.sends > 1) retries += outcome.sends - 1;
    reply.status = outcome.reply.status;
    reply.reason = ReasonPhrase(outcome.reply.status);
    if (reply.reason.empty()) reply.reason = outcome.reply.reason;
    reply.headers = std::move(outcome.reply.headers);
    if (opt.reply != nullptr && reply.status != 0) {
      opt.reply->status = reply.status;
      opt.reply->reason = reply.reason;
      opt.reply->headers = reply.headers;
    }

    if (outcome.failure) {
      if (options_.debug) DumpFailure(call.op, outcome.failure);
      if (sink_error) return sink_error;
      if (body_too_large)
        return SerializationError("reply body too large", reply.status,
                                  reply.headers.Get("x-amz-request-id"), outcome.aborted_by);
      // The upload body failed to read: sending it again would not help.
      if (outcome.aborted_by) return RequestError(outcome.failure);
      // Bytes already given to the sink cannot be taken back: no resend.
      if (delivered == 0 && retries < options_.max_retries) {
        ++retries;
        Backoff(retries);
        continue;
      }
      return RequestError(outcome.failure);
    }
    if (options_.debug) {
      HttpReply shown{reply.status, outcome.reply.reason, reply.headers};
      DumpReply(call.op, shown, reply.status >= 300 ? reply.body : "");
    }

    bool success = reply.status >= 200 && reply.status < 300;
    std::optional<XmlParseResult> parsed;
    if (!reply.body.empty() && (!success || call.keep_body)) parsed = ParseXml(reply.body);
    bool error_document = parsed && parsed->root.name == "Error";
    if (success && !error_document) return reply;

    std::string code, server_time;
    Error failure = ReplyFailure(reply.status, outcome.reply.reason, reply.headers,
                                 parsed ? &parsed->root : nullptr, &code, &server_time);
    if (!skew_corrected) {
      // A reply to a clock too far off names the server's time. HEAD replies
      // carry no error document, so a 403 whose Date is far from the signing
      // time is taken for the same fault.
      std::optional<Time> server = ParseHttpDate(reply.headers.Get("Date"));
      if (!server && !server_time.empty()) server = ParseIso8601(server_time);
      int64_t local = LocalTime();
      bool skewed = code == "RequestTimeTooSkewed" ||
                    (call.method == "HEAD" && reply.status == 403 && server &&
                     std::llabs(server->unix_seconds - (local + st.clock_offset)) > kMaxSkewSeconds);
      if (skewed && server) {
        skew_corrected = true;
        st.clock_offset = server->unix_seconds - local;
        continue;
      }
    }
    if (IsRetryableReply(reply.status, code) && retries < options_.max_retries) {
      ++retries;
      Backoff(retries);
      continue;
    }
    return failure;
  }
}

namespace {

// Decodes the XML body of a successful reply; a document that breaks off
// is refused rather than read as a shorter listing.
template <class T, class Decode>
Result<T> DecodeXmlReply(const std::string& body, const Headers& headers, int status,
                         Decode decode) {
  XmlParseResult parsed = ParseXml(body);
  std::string request_id = headers.Get("x-amz-request-id");
  if (!parsed.complete)
    return SerializationError("failed to decode S3 XML response", status, request_id,
                              NewError(parsed.fault));
  Result<T> out = decode(parsed.root);
  if (!out.ok())
    return SerializationError("failed to decode S3 XML response", status, request_id,
                              out.error());
  return out;
}

std::string BucketPath(const std::string& bucket) { return "/" + UriEncode(bucket, false); }

}  // namespace

Result<ListBucketsOutput> Client::ListBuckets(const ListBucketsInput&, CallOptions opt) {
  Call call{"ListBuckets", "GET", "/"};
  call.keep_body = true;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DecodeXmlReply<ListBucketsOutput>(r->body, r->headers, r->status,
                                           [](const XmlNode& root) { return DecodeListBuckets(root); });
}

Result<ListObjectsOutput> Client::ListObjects(const ListObjectsInput& in, CallOptions opt) {
  Validator v("ListObjectsInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"ListObjects", "GET", BucketPath(*in.Bucket)};
  // A key may hold characters that XML 1.0 cannot carry (most control
  // characters), and a reply naming it as it is cannot be parsed. Unless the
  // caller chose an encoding, the names are asked for URL-encoded and decoded
  // here, so callers always see them as stored.
  const bool decode_names = !in.EncodingType;
  if (in.Delimiter) call.query.emplace_back("delimiter", *in.Delimiter);
  call.query.emplace_back("encoding-type", in.EncodingType.value_or("url"));
  if (in.Marker) call.query.emplace_back("marker", *in.Marker);
  if (in.MaxKeys) call.query.emplace_back("max-keys", std::to_string(*in.MaxKeys));
  if (in.Prefix) call.query.emplace_back("prefix", *in.Prefix);
  if (in.RequestPayer) call.headers.emplace_back("x-amz-request-payer", *in.RequestPayer);
  call.keep_body = true;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  Result<ListObjectsOutput> out = DecodeXmlReply<ListObjectsOutput>(
      r->body, r->headers, r->status, [](const XmlNode& root) { return DecodeListObjects(root); });
  if (out.ok() && decode_names) DecodeUrlEncodedNames(*out);
  return out;
}

Result<HeadBucketOutput> Client::HeadBucket(const HeadBucketInput& in, CallOptions opt) {
  Validator v("HeadBucketInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"HeadBucket", "HEAD", BucketPath(*in.Bucket)};
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return HeadBucketOutput{};
}

Result<CreateBucketOutput> Client::CreateBucket(const CreateBucketInput& in, CallOptions opt) {
  Validator v("CreateBucketInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"CreateBucket", "PUT", BucketPath(*in.Bucket)};
  if (in.ACL) call.headers.emplace_back("x-amz-acl", *in.ACL);
  std::string location = options_.region;
  if (in.CreateBucketConfiguration && in.CreateBucketConfiguration->LocationConstraint)
    location = *in.CreateBucketConfiguration->LocationConstraint;
  std::optional<StringBody> body;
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

Result<DeleteBucketOutput> Client::DeleteBucket(const DeleteBucketInput& in, CallOptions opt) {
  Validator v("DeleteBucketInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return err;
  Call call{"DeleteBucket", "DELETE", BucketPath(*in.Bucket)};
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DeleteBucketOutput{};
}

Result<HeadObjectOutput> Client::HeadObject(const HeadObjectInput& in, CallOptions opt) {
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

Result<GetObjectOutput> Client::GetObject(const GetObjectInput& in, const BodySink& sink,
                                          CallOptions opt) {
  Validator v("GetObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return err;
  Call call{"GetObject", "GET", EncodePath(*in.Bucket, *in.Key)};
  if (in.VersionId) call.query.emplace_back("versionId", *in.VersionId);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  BodySink discard = [](const char*, size_t) -> Error { return nullptr; };
  call.sink = sink ? &sink : &discard;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DecodeGetObject(r->headers);
}

Result<PutObjectOutput> Client::PutObject(const PutObjectInput& in, CallOptions opt) {
  Validator v("PutObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return err;
  Call call{"PutObject", "PUT", EncodePath(*in.Bucket, *in.Key)};
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  call.body = in.Body;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DecodePutObject(r->headers);
}

Result<CopyObjectOutput> Client::CopyObject(const CopyObjectInput& in, CallOptions opt) {
  Validator v("CopyObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("CopySource", in.CopySource, /*min_one=*/false);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return err;
  Call call{"CopyObject", "PUT", EncodePath(*in.Bucket, *in.Key)};
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  call.headers.emplace_back("x-amz-copy-source", UriEncode(*in.CopySource, true));
  if (in.MetadataDirective)
    call.headers.emplace_back("x-amz-metadata-directive", *in.MetadataDirective);
  call.keep_body = true;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  const Headers& headers = r->headers;
  return DecodeXmlReply<CopyObjectOutput>(
      r->body, headers, r->status,
      [&headers](const XmlNode& root) { return DecodeCopyObject(root, headers); });
}

Result<DeleteObjectOutput> Client::DeleteObject(const DeleteObjectInput& in, CallOptions opt) {
  Validator v("DeleteObjectInput");
  v.Required("Bucket", in.Bucket);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return err;
  Call call{"DeleteObject", "DELETE", EncodePath(*in.Bucket, *in.Key)};
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return DecodeDeleteObject(r->headers);
}

Result<XmlParseResult> Client::GetServiceSubresource(const std::vector<QueryParam>& query,
                                                     CallOptions opt) {
  Call call{"GetServiceSubresource", "GET", "/"};
  call.query = query;
  call.keep_body = true;
  Result<Reply> r = Send(call, opt);
  if (!r.ok()) return r.error();
  return ParseXml(r->body);
}

}  // namespace rerizad::storage
