// Uploads from an open file, and of a text in memory.
//
// A file is stamped (util/fs.h) before its first byte is read and again
// once its last part or its PutObject has been answered: a file that
// changed meanwhile may have given bytes of two states, and the upload
// fails. A multipart upload is then aborted before it is completed; an
// object stored by one PutObject stays (it may replace another, which is
// gone either way), and the failure says that it does not hold the file's
// bytes.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "storage/body.h"
#include "storage/storage_error.h"
#include "transfer/meter.h"
#include "transfer/multipart.h"
#include "transfer/upload.h"
#include "util/fs.h"

namespace rerizad {

namespace {

std::string ShownTarget(const storage::MultipartTarget& target) {
  return "vuro://" + target.bucket + "/" + target.key;
}

// A file that no longer stands as it did when its upload began.
Error ChangedFile(const std::string& name) {
  return NewError(name + " changed while it was uploaded (not stored)");
}

// Whether the open file `fd` still stands as `before`.
bool Unchanged(int fd, const std::string& name, const FileStamp& before) {
  Result<FileStamp> now = StampOf(fd, name);
  return now.ok() && *now == before;
}

// A PutObject's failure for an object stored with bytes other than those
// sent, naming the object.
Result<storage::PutObjectOutput> NamedPut(Result<storage::PutObjectOutput> put,
                                          const storage::MultipartTarget& target) {
  if (put.ok() || storage::ErrorCode(put.error()) != storage::kEtagMismatchCode) return put;
  return NewError(ShownTarget(target) + ": " + storage::AsStorageError(put.error())->message());
}

// The outcome of the PutObject of the file `name`, which stood as `before`
// when its first byte was read.
Result<storage::PutObjectOutput> FilePutEnded(Result<storage::PutObjectOutput> put, int fd,
                                              const std::string& name, const FileStamp& before,
                                              const storage::MultipartTarget& target) {
  if (Unchanged(fd, name, before)) return put;
  if (put.ok() || storage::ErrorCode(put.error()) == storage::kEtagMismatchCode) {
    return NewError(name + " changed while it was uploaded: the stored object " +
                    ShownTarget(target) + " does not hold the file's bytes");
  }
  return ChangedFile(name);
}

using PutEnded = std::function<void(Result<storage::PutObjectOutput>)>;

// One PutObject of `body` to `target`; `hold` lives until the reply.
void PutWhole(storage::Client* client, const std::shared_ptr<storage::BodySource>& body,
              const storage::MultipartTarget& target, std::shared_ptr<void> hold, PutEnded done) {
  storage::PutObjectInput input;
  input.Body = body.get();
  input.Bucket = target.bucket;
  input.Key = target.key;
  if (!target.content_type.empty()) input.ContentType = target.content_type;
  client->StartPutObject(input, MeteredCall(),
                         [body, hold = std::move(hold), done = std::move(done)](
                             Result<storage::PutObjectOutput> r) { done(std::move(r)); });
}

// A multipart upload from a file: parts are read with pread, so that they
// go up at once.
class FilePartsUpload : public MultipartSession {
 public:
  FilePartsUpload(Pipeline* pipeline, storage::Client* client, std::shared_ptr<UniqueFd> fd,
                  std::string name, uint64_t size, const FileStamp& stamp,
                  storage::MultipartTarget target, uint64_t part_size, UploadDone done)
      : MultipartSession(pipeline, client, std::move(target), std::move(done)),
        fd_(std::move(fd)),
        name_(std::move(name)),
        size_(size),
        stamp_(stamp),
        part_size_(part_size) {
    parts_ = static_cast<int>((size_ + part_size_ - 1) / part_size_);
    if (parts_ == 0) parts_ = 1;
  }

  // Kept out of the constructor because Create calls shared_from_this, which needs a shared_ptr to
  // own the object already.
  void Start() { Create(part_size_); }

 private:
  // Runs after the Create and again as parts end, with `next_` carrying the position over. When
  // slots run out the loop stops, and a later part's end releases one and resumes it.
  void SendParts() override {
    while (!Stopping() && next_ < parts_ && slots_.TryReserve()) {
      const uint64_t offset = static_cast<uint64_t>(next_) * part_size_;
      // Cannot wrap below zero, since `next_ < parts_` keeps the offset within the file.
      const uint64_t length = std::min(part_size_, size_ - offset);
      SendPart(static_cast<size_t>(next_++),
               std::make_shared<storage::FileRangeBody>(fd_->get(), offset, length, name_));
    }
    // Does nothing while parts are in flight, so calling it on every pass is harmless.
    CompleteOrAbort(next_ == parts_);
  }

  Error SourceFault() override {
    return Unchanged(fd_->get(), name_, stamp_) ? nullptr : ChangedFile(name_);
  }

  std::shared_ptr<UniqueFd> fd_;
  std::string name_;
  uint64_t size_;
  FileStamp stamp_;  // the file's before its first byte was read
  uint64_t part_size_;
  int parts_ = 0;
  int next_ = 0;
};

}  // namespace

void StartFileUpload(Pipeline* pipeline, storage::Client* client, std::shared_ptr<UniqueFd> fd,
                     const std::string& name, uint64_t size, const storage::MultipartTarget& target,
                     const TransferOptions& options, UploadDone done) {
  Result<FileStamp> stamp = StampOf(fd->get(), name);
  if (!stamp.ok() || static_cast<uint64_t>(stamp->size) != size) {
    // Changed since its size was taken, or no longer to be looked at.
    Error err = stamp.ok() ? ChangedFile(name) : stamp.error();
    return client->After(0, [err, done = std::move(done)] { done(err); });
  }
  if (UploadsInParts(size, options)) {
    auto upload = std::make_shared<FilePartsUpload>(
        pipeline, client, std::move(fd), name, size, *stamp, target,
        PartSizeFor(size, options.part_size), std::move(done));
    upload->Start();
    return;
  }
  auto body = std::make_shared<storage::FileRangeBody>(fd->get(), 0, size, name);
  const int file = fd->get();
  PutWhole(client, body, target, std::move(fd),
           [file, name, before = *stamp, target,
            done = std::move(done)](Result<storage::PutObjectOutput> put) {
             done(NamedPut(FilePutEnded(std::move(put), file, name, before, target), target));
           });
}

void StartTextUpload(storage::Client* client, std::string text,
                     const storage::MultipartTarget& target, UploadDone done) {
  PutWhole(client, std::make_shared<storage::StringBody>(std::move(text)), target, nullptr,
           [target, done = std::move(done)](Result<storage::PutObjectOutput> put) {
             done(NamedPut(std::move(put), target));
           });
}

}  // namespace rerizad
