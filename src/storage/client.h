// The storage client: the S3 operations the commands use, plus the signed
// GET on the service root for the service's own reads. One client per run;
// its connections stay open for every request of the run.
//
// Every operation has one started form, StartX: it returns at once and
// calls `done` from RunOnce (or from any wait on the client meanwhile), so
// that many requests can be in flight on the calling thread. Wait runs a
// started form to its end and returns what it gave `done`:
//
//   Result<PutObjectOutput> put = client.Wait(&Client::StartPutObject, in, CallOptions{});
//
// The operations the commands make one at a time also have a waiting form
// named after the operation (ListBuckets, ListObjects, HeadBucket,
// CreateBucket, DeleteBucket, HeadObject, GetObject, PutObject, CopyObject,
// DeleteObject, GetServiceSubresource), each that Wait over its StartX.
// Whatever an input points to (a body), the sink and the reply slot must
// live until `done` has run.
//
// An operation builds its request (a Call) and names the decoder of its
// reply; how the request is sent (signing, pacing, retries) is the
// RequestEngine's (request_engine.h), over a Sender (sender.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/body.h"
#include "storage/http_types.h"
#include "storage/records.h"
#include "storage/sender.h"
#include "storage/xml.h"
#include "util/error.h"

namespace rerizad::storage {

struct ClientOptions {
  std::string endpoint;  // e.g. "https://s3.example.com" or "http://127.0.0.1:9000"
  std::string region;
  int max_retries = 1;
  bool debug = false;  // dumps of each request and reply, secrets redacted, on stderr
  std::string home;    // home directory, for the shared credentials file
  long connect_timeout_seconds = 10;
  long low_speed_seconds = 60;  // abort a transfer slower than 1 byte/s for this long
  // Seconds since the epoch used for signing; empty for the system clock.
  std::function<int64_t()> clock;
};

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

struct Call;
struct Reply;
class RequestEngine;

namespace client_detail {

template <class D>
struct DoneOf;
template <class T>
struct DoneOf<std::function<void(Result<T>)>> {
  using type = T;
};

// The T of the Done<T> a started form takes last.
template <class... Params>
using StartedResult = typename DoneOf<
    std::remove_cvref_t<typename decltype((std::type_identity<Params>{}, ...))::type>>::type;

}  // namespace client_detail

class Client {
 public:
  // Sends through a libcurl Transport of its own (connect and low-speed
  // limits from `options`).
  explicit Client(ClientOptions options);
  // Sends through `sender`, which must outlive the client (tests).
  Client(ClientOptions options, Sender& sender);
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
  // Runs `job` on a thread of the worker pool that hashes large bodies,
  // after the jobs of its `lane` given before it, and `done` from RunOnce
  // once it has returned. Until then the job owns whatever it touches.
  void Offload(std::function<void()> job, std::function<void()> done, Lane lane = kAnyLane);
  Lane NewLane();
  // Sizes the worker pool for `jobs` transfers at once: as many threads as
  // that, at most one per core.
  void UseOffloadThreadsFor(int jobs);
  // Runs `fn` from RunOnce after `ms` milliseconds at the earliest.
  void After(int ms, std::function<void()> fn);

  // Runs the started operation `start` with `args` (all its parameters but
  // `done`) to its end, driving the loop meanwhile.
  template <class... Params, class... Args>
  Result<client_detail::StartedResult<Params...>> Wait(void (Client::*start)(Params...),
                                                       Args&&... args);

  void StartListBuckets(const ListBucketsInput& in, CallOptions opt, Done<ListBucketsOutput> done);
  // Without an EncodingType in the request, asks for URL-encoded names and
  // returns them decoded (see DecodeUrlEncodedNames); the request record
  // itself is not changed.
  void StartListObjects(const ListObjectsInput& in, CallOptions opt, Done<ListObjectsOutput> done);
  void StartHeadBucket(const HeadBucketInput& in, CallOptions opt, Done<HeadBucketOutput> done);
  // Adds the client's region as location constraint, except for us-east-1.
  void StartCreateBucket(const CreateBucketInput& in, CallOptions opt,
                         Done<CreateBucketOutput> done);
  void StartDeleteBucket(const DeleteBucketInput& in, CallOptions opt,
                         Done<DeleteBucketOutput> done);
  // An empty key is refused before sending with the code "InvalidParameter".
  void StartHeadObject(const HeadObjectInput& in, CallOptions opt, Done<HeadObjectOutput> done);
  // Streams the body of a successful reply into `sink`; error bodies never
  // reach the sink. A body shorter than its Content-Length is an error.
  void StartGetObject(const GetObjectInput& in, BodySink sink, CallOptions opt,
                      Done<GetObjectOutput> done);
  // The body is sent with a Content-MD5 the service checks.
  void StartPutObject(const PutObjectInput& in, CallOptions opt, Done<PutObjectOutput> done);
  void StartCopyObject(const CopyObjectInput& in, CallOptions opt, Done<CopyObjectOutput> done);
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

  // Signed GET on "/" with the given query; the reply body is parsed as XML
  // up to its first fault and returned with whether it was well-formed, so
  // each caller decides what a broken reply is worth.
  void StartGetServiceSubresource(const std::vector<QueryParam>& query, CallOptions opt,
                                  Done<XmlParseResult> done);

  // The waiting forms.
  Result<ListBucketsOutput> ListBuckets(const ListBucketsInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartListBuckets, in, std::move(opt));
  }
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartListObjects, in, std::move(opt));
  }
  Result<HeadBucketOutput> HeadBucket(const HeadBucketInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartHeadBucket, in, std::move(opt));
  }
  Result<CreateBucketOutput> CreateBucket(const CreateBucketInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartCreateBucket, in, std::move(opt));
  }
  Result<DeleteBucketOutput> DeleteBucket(const DeleteBucketInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartDeleteBucket, in, std::move(opt));
  }
  Result<HeadObjectOutput> HeadObject(const HeadObjectInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartHeadObject, in, std::move(opt));
  }
  Result<GetObjectOutput> GetObject(const GetObjectInput& in, const BodySink& sink,
                                    CallOptions opt = {}) {
    return Wait(&Client::StartGetObject, in, sink, std::move(opt));
  }
  Result<PutObjectOutput> PutObject(const PutObjectInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartPutObject, in, std::move(opt));
  }
  Result<CopyObjectOutput> CopyObject(const CopyObjectInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartCopyObject, in, std::move(opt));
  }
  Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& in, CallOptions opt = {}) {
    return Wait(&Client::StartDeleteObject, in, std::move(opt));
  }
  Result<XmlParseResult> GetServiceSubresource(const std::vector<QueryParam>& query,
                                               CallOptions opt = {}) {
    return Wait(&Client::StartGetServiceSubresource, query, std::move(opt));
  }

 private:
  template <class T>
  using Decoder = std::function<Result<T>(Reply&)>;

  // Hands `call` to the engine, then its reply to `decode`, for `done`.
  template <class T>
  void Issue(Call call, CallOptions opt, Decoder<T> decode, Done<T> done);
  // A refusal found before sending, reported from the loop like any other end.
  template <class T>
  void Refuse(Error err, Done<T> done);

  ClientOptions options_;
  std::unique_ptr<Sender> own_sender_;  // the Transport, unless a sender was handed over
  Sender* sender_ = nullptr;
  std::unique_ptr<RequestEngine> engine_;
};

template <class... Params, class... Args>
Result<client_detail::StartedResult<Params...>> Client::Wait(void (Client::*start)(Params...),
                                                             Args&&... args) {
  using T = client_detail::StartedResult<Params...>;
  std::optional<Result<T>> result;
  (this->*start)(std::forward<Args>(args)..., [&result](Result<T> r) { result = std::move(r); });
  while (!result) sender_->RunOnce(1000);
  return std::move(*result);
}

}  // namespace rerizad::storage
