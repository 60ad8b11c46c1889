// Moving one object's bytes: an upload from an open file (one PutObject, or
// a multipart upload whose parts go up at once), an upload of a stream of
// unknown length, and a download into a destination (one GET, or ranged
// GETs at once written at their offsets). Each runs on the client's loop
// inside a Pipeline step and borrows the pipeline's free request slots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/pipeline.h"
#include "storage/client.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/output_file.h"

namespace rerizad {

constexpr uint64_t kMiB = 1024 * 1024;
// The largest object one PutObject may carry.
constexpr uint64_t kMaxSinglePut = 5ull * 1024 * kMiB;
// With more than one job, objects from this size move in parts at once.
constexpr uint64_t kPartsFrom = 64 * kMiB;
constexpr uint64_t kDefaultPartSize = 16 * kMiB;
constexpr uint64_t kMinPartSize = 5 * kMiB;
constexpr uint64_t kMaxPartSize = 5ull * 1024 * kMiB;
constexpr int kMaxParts = 10000;
constexpr int kMaxJobs = 256;

struct TransferOptions {
  int jobs = 1;
  uint64_t part_size = kDefaultPartSize;
};

// The part size for an object of `size` bytes: the chosen one, raised to a
// whole MiB that keeps the parts within the service's 10000.
uint64_t PartSizeFor(uint64_t size, uint64_t chosen);

// Whether an upload of `size` bytes goes in parts: always above the single
// PutObject limit, and from kPartsFrom with more than one job.
bool UploadsInParts(uint64_t size, const TransferOptions& options);

using UploadDone = std::function<void(Result<storage::PutObjectOutput>)>;

// Uploads the `size` bytes of the open file `fd` (read with pread; `name`
// names it in errors) to `target`. A multipart upload that fails is aborted.
void StartFileUpload(Pipeline* pipeline, storage::Client* client, std::shared_ptr<UniqueFd> fd,
                     const std::string& name, uint64_t size, const storage::MultipartTarget& target,
                     const TransferOptions& options, UploadDone done);

// Uploads what can be read from `fd` until its end (standard input: a
// length not known in advance). Parts are read into memory one at a time
// as request slots free up, so at most about part size × jobs is held. A
// stream that ends within the first part goes up with one PutObject.
void StartStreamUpload(Pipeline* pipeline, storage::Client* client, int fd,
                       const std::string& name, const storage::MultipartTarget& target,
                       const TransferOptions& options, UploadDone done);

// How a download ended: its failure, and whether the body had begun to
// arrive (a failure before that is a failed request, after it a failed
// transfer).
struct DownloadEnd {
  Error err;
  bool body_started = false;
};

struct DownloadRequest {
  std::string bucket;
  std::string key;
  std::string range;               // a Range header of the user's; "" for the whole object
  OutputFile* file = nullptr;      // the destination, or null for standard output
  std::optional<uint64_t> size;    // known from a listing, if so
};

// Downloads the object. The whole object (no range of the user's) is
// checked against its ETag when that is a plain MD5 and the bytes came in
// order; a mismatch is a failure. The destination is not committed here.
void StartDownload(Pipeline* pipeline, storage::Client* client, const DownloadRequest& request,
                   const TransferOptions& options, std::function<void(DownloadEnd)> done);

}  // namespace rerizad
