// Copies of one object on the service's side: no byte of it passes through
// the program. A source that one CopyObject may copy goes that way. A larger
// one (over 5 GiB, or over the part size when the options ask for parts) is
// copied as a multipart upload whose parts the service makes from ranges of
// the source (UploadPartCopy), up to the pipeline's free slots at once, each
// pinned to the source's ETag. The new object keeps the source's content
// type, user metadata and content headers, as CopyObject keeps them. A copy
// in parts that fails is aborted, also when a signal stops the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/client.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "util/error.h"

namespace rerizad {

struct ObjectName {
  std::string bucket;
  std::string key;
};

using CopyDone = std::function<void(const Error&)>;

// Copies `source` to `target`. `size` is the source's size when a listing
// gave it; without it the source is looked up first (HeadObject), and so is
// a source that goes in parts, for what its copy must keep.
void StartServerCopy(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                     std::optional<uint64_t> size, const ObjectName& target,
                     const TransferOptions& options, CopyDone done);

// What the object made by a copy in parts keeps of its source, as the
// source's HeadObject reply gives it: content type, user metadata (but the
// part size entry, which the copy writes anew) and content headers.
storage::MultipartTarget CopyTarget(const storage::HeadObjectOutput& source,
                                    const ObjectName& target);

}  // namespace rerizad
