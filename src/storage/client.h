// The storage client: the S3 operations the commands use, plus the signed
// GET on the service root for the service's own reads. One client per run;
// its connections stay open for every request of the run.
//
// An operation comes in one or both of two forms: the plain one returns when
// its request has ended; the Start form returns at once and calls `done` from
// RunOnce (or from any plain call made meanwhile), so that many requests can
// be in flight on the calling thread. Six have both forms (ListObjects,
// HeadObject, GetObject, PutObject, CopyObject, DeleteObject); five are plain
// only (ListBuckets, HeadBucket, CreateBucket, DeleteBucket,
// GetServiceSubresource); seven are started only (DeleteObjects and the
// multipart calls: CreateMultipartUpload, UploadPart, UploadPartCopy,
// CompleteMultipartUpload, AbortMultipartUpload, ListMultipartUploads).
// Whatever an input points to (a body), the sink and the reply slot must
// live until `done` has run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/body.h"
#include "storage/records.h"
#include "storage/xml.h"
#include "util/error.h"

namespace rerizad::storage {

struct ClientOptions {
  std::string endpoint;  // e.g. "https://s3.example.com" or "http://127.0.0.1:9000"
  std::string region;
  bool path_style = true;
  int max_retries = 1;
  bool debug = false;  // dumps of each request and reply, secrets redacted, on stderr
  std::string home;    // home directory, for the shared credentials file
  long connect_timeout_seconds = 10;
  long low_speed_seconds = 60;  // abort a transfer slower than 1 byte/s for this long
  // Seconds since the epoch used for signing; empty for the system clock.
  std::function<int64_t()> clock;
};

// Case-insensitive header list of a reply, in arrival order.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  // First value of the named header, compared without case; nullptr if absent.
  const std::string* Find(const std::string& name) const;
  std::string Get(const std::string& name) const;  // "" when absent
};

// Status and headers of the raw reply, for callers that need them.
struct ReplyMeta {
  int status = 0;
  std::string reason;  // the standard reason phrase of the status
  Headers headers;
};

// Told of an object body's bytes as they move: a positive count as they go
// out or come in, a negative one when the bytes of an attempt are to be sent
// again. Runs on the loop thread.
using BodyMeter = std::function<void(int64_t bytes)>;

// One query parameter; a parameter is sent as name=value, also when the
// value is empty ("globalConfig=").
using QueryParam = std::pair<std::string, std::string>;

// Extra request headers and query parameters, a place for the raw reply's
// status and headers, the meter of the body's bytes (GetObject, PutObject
// and UploadPart only), and the retries of this call when not the client's
// own limit (0: a request that must not be sent twice without the caller
// knowing).
struct CallOptions {
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<QueryParam> extra_query;
  ReplyMeta* reply = nullptr;
  BodyMeter body_meter;
  int max_retries = -1;  // < 0: the client's own limit
};

class Transport;  // HTTP over reused connections
struct HttpRequest;
struct HttpOutcome;
struct Credentials;

// The object a multipart upload builds.
struct MultipartTarget {
  std::string bucket;
  std::string key;
  std::string content_type;  // "" for none
  // User metadata stored with the object, sent as x-amz-meta-<name>.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Other headers stored with the object and given back on reads
  // (Cache-Control, Content-Disposition, ...), sent with the Create.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The bytes `first` to `last` (inclusive) of the object `bucket`/`key`, to
// be copied as one part on the service's side; with `if_match`, only while
// the object still has that ETag.
struct CopyPartSource {
  std::string bucket;
  std::string key;
  uint64_t first = 0;
  uint64_t last = 0;
  std::string if_match;  // "" for any
};

// The entries of a DeleteObjects reply: a key removed, with what the
// service says of it, or a key it could not remove.
struct DeletedKey {
  std::string key;
  OptBool delete_marker;
  OptString version_id;
};
struct KeyNotDeleted {
  std::string key;
  std::string code;
  std::string message;
};
struct DeleteObjectsResult {
  std::vector<DeletedKey> deleted;
  std::vector<KeyNotDeleted> errors;
};

// One multipart upload in progress, as ListMultipartUploads lists it.
struct UploadInProgress {
  std::string key;
  std::string upload_id;
  std::string initiator_id;
  std::optional<int64_t> initiated;  // seconds since the epoch
};

// A page of uploads in progress, and the service's clock when it answered
// (its Date header).
struct UploadsInProgress {
  std::vector<UploadInProgress> uploads;
  std::optional<int64_t> server_time;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  template <class T>
  using Done = std::function<void(Result<T>)>;

  // Moves the requests in flight, waiting at most `max_wait_ms`, and runs
  // the `done` handlers of those that ended.
  // A descriptor `wake_fd` that becomes readable ends the wait too.
  void RunOnce(int max_wait_ms = 100, int wake_fd = -1);
  // Requests in flight, retries waiting included, and offloaded jobs.
  size_t Pending() const;
  // Runs `job` on the worker thread that hashes large bodies, in turn with
  // the jobs before it, and `done` from RunOnce once it has returned. Until
  // then the job owns whatever it touches.
  void Offload(std::function<void()> job, std::function<void()> done);

  Result<ListBucketsOutput> ListBuckets(const ListBucketsInput& in, CallOptions opt = {});
  // Without an EncodingType in the request, asks for URL-encoded names and
  // returns them decoded (see DecodeUrlEncodedNames); the request record
  // itself is not changed.
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput& in, CallOptions opt = {});
  void StartListObjects(const ListObjectsInput& in, CallOptions opt, Done<ListObjectsOutput> done);
  Result<HeadBucketOutput> HeadBucket(const HeadBucketInput& in, const CallOptions& opt = {});
  // Adds the client's region as location constraint, except for us-east-1.
  Result<CreateBucketOutput> CreateBucket(const CreateBucketInput& in, const CallOptions& opt = {});
  Result<DeleteBucketOutput> DeleteBucket(const DeleteBucketInput& in, const CallOptions& opt = {});
  // An empty key is refused before sending with the code "InvalidParameter".
  Result<HeadObjectOutput> HeadObject(const HeadObjectInput& in, const CallOptions& opt = {});
  void StartHeadObject(const HeadObjectInput& in, CallOptions opt, Done<HeadObjectOutput> done);
  // Streams the body of a successful reply into `sink`; error bodies never
  // reach the sink. A body shorter than its Content-Length is an error.
  Result<GetObjectOutput> GetObject(const GetObjectInput& in, const BodySink& sink,
                                    CallOptions opt = {});
  void StartGetObject(const GetObjectInput& in, BodySink sink, CallOptions opt,
                      Done<GetObjectOutput> done);
  // The body is sent with a Content-MD5 the service checks.
  Result<PutObjectOutput> PutObject(const PutObjectInput& in, CallOptions opt = {});
  void StartPutObject(const PutObjectInput& in, CallOptions opt, Done<PutObjectOutput> done);
  Result<CopyObjectOutput> CopyObject(const CopyObjectInput& in, CallOptions opt = {});
  void StartCopyObject(const CopyObjectInput& in, CallOptions opt, Done<CopyObjectOutput> done);
  Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& in, CallOptions opt = {});
  void StartDeleteObject(const DeleteObjectInput& in, CallOptions opt,
                         Done<DeleteObjectOutput> done);
  // Removes up to 1000 `keys` of `bucket` with one request (sent with the
  // Content-MD5 the service requires), every key named in the reply. Keys
  // are sent as XML text: one with a character XML 1.0 cannot hold, or a
  // carriage return (which XML turns into a line feed), is refused before
  // sending.
  void StartDeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                          CallOptions opt, Done<DeleteObjectsResult> done);

  // Multipart uploads. Create gives the upload id; each part gives its ETag
  // (sent with a Content-MD5, or copied from another object); Complete takes the parts' ETags in
  // part order (parts 1..n) and gives the object's ETag ("" when the reply names none); Abort drops
  // the parts.
  void StartCreateMultipartUpload(const MultipartTarget& in, CallOptions opt,
                                  Done<std::string> done);
  void StartUploadPart(const MultipartTarget& in, const std::string& upload_id, int part_number,
                       BodySource* body, CallOptions opt, Done<std::string> done);
  // A part made on the service's side from a range of another object
  // (UploadPartCopy); gives the part's ETag.
  void StartUploadPartCopy(const MultipartTarget& in, const std::string& upload_id, int part_number,
                           const CopyPartSource& source, CallOptions opt, Done<std::string> done);
  void StartCompleteMultipartUpload(const MultipartTarget& in, const std::string& upload_id,
                                    const std::vector<std::string>& etags, Done<std::string> done);
  void StartAbortMultipartUpload(const MultipartTarget& in, const std::string& upload_id,
                                 Done<bool> done);
  // The first page of the uploads in progress whose keys start with `prefix`.
  void StartListMultipartUploads(const std::string& bucket, const std::string& prefix,
                                 Done<UploadsInProgress> done);

  // Runs `fn` from RunOnce after `ms` milliseconds at the earliest.
  void After(int ms, std::function<void()> fn);

  // Signed GET on "/" with the given query; the reply body is parsed as XML
  // up to its first fault and returned with whether it was well-formed, so
  // each caller decides what a broken reply is worth.
  Result<XmlParseResult> GetServiceSubresource(const std::vector<QueryParam>& query,
                                               const CallOptions& opt = {});

 private:
  struct State;  // credentials once loaded, clock offset
  struct Call;
  struct Reply;
  struct Request;    // one call across its attempts
  struct Collector;  // one attempt's reply body

 public:
  struct Payload;  // an upload body's size and digests

 private:
  // Sending, in steps: the digests of the body (SendAsync, on the worker
  // thread for large bodies), the request's fixed parts (Dispatch), one
  // attempt when the run's pace allows it (Attempt, with the attempts
  // waiting for their turn in ReleaseWaiting), that attempt signed and sent
  // (Launch), what came of it and what to do next (Conclude, after
  // DecideNextStep).
  void SendAsync(std::shared_ptr<Call> call, CallOptions opt,
                 std::function<void(Result<Reply>)> done);
  void Dispatch(std::shared_ptr<Call> call, CallOptions opt,
                std::function<void(Result<Reply>)> done, const Credentials* creds,
                const Payload& payload);
  void Attempt(const std::shared_ptr<Request>& rq);
  void ArmPaceTimer();
  void ReleaseWaiting();
  void Launch(const std::shared_ptr<Request>& rq);
  void Conclude(const std::shared_ptr<Request>& rq, HttpOutcome outcome, Collector& collected);
  HttpRequest SignedRequest(const Request& rq, int64_t now) const;
  Result<const Credentials*> LoadedCredentials();
  int64_t LocalTime() const;
  Result<Reply> Send(Call& call, const CallOptions& opt);
  template <class T>
  Result<T> Wait(const std::function<void(Done<T>)>& start);
  template <class T>
  void SendThen(Call call, CallOptions opt, std::function<Result<T>(Reply&)> decode, Done<T> done);
  template <class T>
  void FailLater(Error err, Done<T> done);

  ClientOptions options_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<State> state_;
};

}  // namespace rerizad::storage
