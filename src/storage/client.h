// The storage client: the S3 operations the commands use, plus the signed
// GET on the service root for the service's own reads. One client per run;
// it keeps one connection open for every request of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// Extra request headers and a place for the raw reply's status and headers.
struct CallOptions {
  std::vector<std::pair<std::string, std::string>> extra_headers;
  ReplyMeta* reply = nullptr;
};

// One query parameter; a parameter is sent as name=value, also when the
// value is empty ("globalConfig=").
using QueryParam = std::pair<std::string, std::string>;

class Transport;  // HTTP over one reused connection

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  Result<ListBucketsOutput> ListBuckets(const ListBucketsInput& in, CallOptions opt = {});
  // Without an EncodingType in the request, asks for URL-encoded names and
  // returns them decoded (see DecodeUrlEncodedNames); the request record
  // itself is not changed.
  Result<ListObjectsOutput> ListObjects(const ListObjectsInput& in, CallOptions opt = {});
  Result<HeadBucketOutput> HeadBucket(const HeadBucketInput& in, CallOptions opt = {});
  // Adds the client's region as location constraint, except for us-east-1.
  Result<CreateBucketOutput> CreateBucket(const CreateBucketInput& in, CallOptions opt = {});
  Result<DeleteBucketOutput> DeleteBucket(const DeleteBucketInput& in, CallOptions opt = {});
  // An empty key is refused before sending with the code "InvalidParameter".
  Result<HeadObjectOutput> HeadObject(const HeadObjectInput& in, CallOptions opt = {});
  // Streams the body of a successful reply into `sink`; error bodies never
  // reach the sink. A body shorter than its Content-Length is an error.
  Result<GetObjectOutput> GetObject(const GetObjectInput& in, const BodySink& sink,
                                    CallOptions opt = {});
  Result<PutObjectOutput> PutObject(const PutObjectInput& in, CallOptions opt = {});
  Result<CopyObjectOutput> CopyObject(const CopyObjectInput& in, CallOptions opt = {});
  Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& in, CallOptions opt = {});

  // Signed GET on "/" with the given query; the reply body is parsed as XML
  // up to its first fault and returned with whether it was well-formed, so
  // each caller decides what a broken reply is worth.
  Result<XmlParseResult> GetServiceSubresource(const std::vector<QueryParam>& query,
                                               CallOptions opt = {});

 private:
  struct State;  // credentials once loaded, clock offset
  struct Call;
  struct Reply;
  Result<Reply> Send(Call& call, const CallOptions& opt);

  ClientOptions options_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<State> state_;
};

}  // namespace rerizad::storage
