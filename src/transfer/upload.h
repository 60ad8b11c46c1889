// Uploads of one object: from an open file (one PutObject, or a multipart
// upload whose parts go up at once), from a stream of unknown length, and
// of a text held in memory. Each runs on the client's loop inside a
// Pipeline step and borrows the pipeline's free request slots.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "storage/client.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "util/error.h"
#include "util/fd.h"

namespace rerizad {

using UploadDone = std::function<void(Result<storage::PutObjectOutput>)>;

// Uploads the `size` bytes of the open file `fd` (read with pread; `name`
// names it in errors) to `target`. A multipart upload that fails is aborted.
// A file that changes between its first read and the last reply fails the
// upload: a multipart upload is aborted before it is completed, and the
// failure of an object stored by one PutObject says that it does not hold
// the file's bytes (it is left there).
void StartFileUpload(Pipeline* pipeline, storage::Client* client, std::shared_ptr<UniqueFd> fd,
                     const std::string& name, uint64_t size, const storage::MultipartTarget& target,
                     const TransferOptions& options, UploadDone done);

// Uploads what can be read from `fd` until its end (standard input: a
// length not known in advance). Parts are read into memory one at a time
// as request slots free up, so at most about part size × jobs is held; a
// part's memory grows with the bytes read into it, so a short stream costs
// little whatever the part size. A stream that ends within the first part
// goes up with one PutObject.
void StartStreamUpload(Pipeline* pipeline, storage::Client* client, int fd, const std::string& name,
                       const storage::MultipartTarget& target, const TransferOptions& options,
                       UploadDone done);

// Uploads `text` with one PutObject.
void StartTextUpload(storage::Client* client, std::string text,
                     const storage::MultipartTarget& target, UploadDone done);

}  // namespace rerizad
