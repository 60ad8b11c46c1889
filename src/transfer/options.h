// How much of an object moves at once: the part size of multipart uploads
// and ranged downloads, the requests a run keeps in flight, and when an
// object moves in parts.
#pragma once

#include <cstdint>

namespace rerizad {

constexpr uint64_t kMiB = uint64_t{1024} * 1024;
// The largest object one PutObject may carry.
constexpr uint64_t kMaxSinglePut = 5ull * 1024 * kMiB;
// With more than one job, objects from this size move in parts at once.
constexpr uint64_t kPartsFrom = 64 * kMiB;
constexpr uint64_t kDefaultPartSize = 16 * kMiB;
constexpr uint64_t kMinPartSize = 5 * kMiB;
constexpr uint64_t kMaxPartSize = 5ull * 1024 * kMiB;
constexpr int kMaxParts = 10000;

// The user metadata entry (x-amz-meta-...) in which a multipart upload
// records its part size: a download checks the object's ETag, the MD5 of
// the parts' MD5s, by hashing spans of that size.
constexpr const char* kPartSizeMeta = "rerizad-part-size";
constexpr int kMaxJobs = 256;

struct TransferOptions {
  int jobs = 1;
  uint64_t part_size = kDefaultPartSize;
  // Server-side copies of objects over the part size go in parts.
  bool copy_in_parts = false;
};

// The part size for an object of `size` bytes: the chosen one, raised to a
// whole MiB that keeps the parts within the service's 10000.
uint64_t PartSizeFor(uint64_t size, uint64_t chosen);

// The chosen part size, raised to the service's minimum: the part size of
// a stream of unknown length and the range size of a ranged download.
uint64_t AtLeastMinPart(uint64_t chosen);

// Whether an upload of `size` bytes goes in parts: always above the single
// PutObject limit, and from kPartsFrom with more than one job.
bool UploadsInParts(uint64_t size, const TransferOptions& options);

// Whether a server-side copy of `size` bytes goes in parts (UploadPartCopy):
// always above the largest object one CopyObject may copy, and over the
// part size when asked for. A service that copies an object whole by
// reference (the RADOS Gateway does) answers one CopyObject far sooner than
// any number of part copies at once, so parts are not the default.
bool CopiesInParts(uint64_t size, const TransferOptions& options);

}  // namespace rerizad
