// Uploads from an open file, and of a text in memory.
#include <algorithm>
#include <memory>
#include <utility>

#include "storage/body.h"
#include "transfer/meter.h"
#include "transfer/multipart.h"
#include "transfer/upload.h"

namespace rerizad {

namespace {

// One PutObject of `body` to `target`; `hold` lives until the reply.
void PutWhole(storage::Client* client, const std::shared_ptr<storage::BodySource>& body,
              const storage::MultipartTarget& target, std::shared_ptr<void> hold, UploadDone done) {
  // The request gets only a bare pointer to the body, so the reply callback captures `body` to
  // keep it alive. It captures `hold` too, because a file body is built from what `fd->get()`
  // returns and not from the shared descriptor.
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
                  std::string name, uint64_t size, storage::MultipartTarget target,
                  uint64_t part_size, UploadDone done)
      : MultipartSession(pipeline, client, std::move(target), std::move(done)),
        fd_(std::move(fd)),
        name_(std::move(name)),
        size_(size),
        part_size_(part_size) {
    // Rounds up so that a short tail gets its own part: 10 bytes in parts of 4 give (10 + 3) / 4 =
    // 3 parts, of 4, 4 and 2 bytes.
    parts_ = static_cast<int>((size_ + part_size_ - 1) / part_size_);
    // An empty file still sends one part, of length 0.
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

  std::shared_ptr<UniqueFd> fd_;
  std::string name_;
  uint64_t size_;
  uint64_t part_size_;
  int parts_ = 0;
  int next_ = 0;
};

}  // namespace

void StartFileUpload(Pipeline* pipeline, storage::Client* client, std::shared_ptr<UniqueFd> fd,
                     const std::string& name, uint64_t size, const storage::MultipartTarget& target,
                     const TransferOptions& options, UploadDone done) {
  if (UploadsInParts(size, options)) {
    auto upload = std::make_shared<FilePartsUpload>(pipeline, client, std::move(fd), name, size,
                                                    target, PartSizeFor(size, options.part_size),
                                                    std::move(done));
    upload->Start();
    return;
  }
  // `fd->get()` must be read here, before the next line moves `fd` away.
  auto body = std::make_shared<storage::FileRangeBody>(fd->get(), 0, size, name);
  PutWhole(client, body, target, std::move(fd), std::move(done));
}

void StartTextUpload(storage::Client* client, std::string text,
                     const storage::MultipartTarget& target, UploadDone done) {
  PutWhole(client, std::make_shared<storage::StringBody>(std::move(text)), target, nullptr,
           std::move(done));
}

}  // namespace rerizad
