// Uploads of a stream of unknown length (standard input).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "storage/body.h"
#include "transfer/meter.h"
#include "transfer/multipart.h"
#include "transfer/upload.h"
#include "util/signal_cleanup.h"

namespace rerizad {

namespace {

using Part = std::shared_ptr<storage::ChunkedBody>;

// Reads up to `want` bytes, fewer only at the end of the stream, into a
// body that grows a chunk at a time as bytes arrive: a large part size costs
// nothing until the stream fills it. While the stream has nothing to give,
// `wait` runs (it moves the requests in flight until the stream is
// readable), and a deferred signal is handled.
Result<Part> ReadPart(int fd, const std::string& name, uint64_t want,
                      const std::function<void()>& wait) {
  auto part = std::make_shared<storage::ChunkedBody>();
  while (part->size() < want) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      wait();
      CheckDeferredSignal();
      continue;
    }
    std::span<char> room = part->Space(static_cast<size_t>(
        std::min<uint64_t>(want - part->size(), storage::ChunkedBody::kDefaultChunk)));
    ssize_t got = ::read(fd, room.data(), room.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("read", name, errno);
    }
    if (got == 0) break;
    part->Commit(static_cast<size_t>(got));
  }
  return part;
}

// One PutObject of `body`, which lives until the reply.
void PutPart(storage::Client* client, const Part& body, const storage::MultipartTarget& target,
             UploadDone done) {
  storage::PutObjectInput input;
  input.Body = body.get();
  input.Bucket = target.bucket;
  input.Key = target.key;
  if (!target.content_type.empty()) input.ContentType = target.content_type;
  client->StartPutObject(
      input, MeteredCall(),
      [body, done = std::move(done)](Result<storage::PutObjectOutput> r) { done(std::move(r)); });
}

class StreamUpload : public MultipartSession {
 public:
  StreamUpload(Pipeline* pipeline, storage::Client* client, int fd, std::string name,
               storage::MultipartTarget target, uint64_t part_size, UploadDone done)
      : MultipartSession(pipeline, client, std::move(target), std::move(done)),
        fd_(fd),
        name_(std::move(name)),
        part_size_(part_size) {}

  // Reads the first part: a stream that ends within it goes up with one
  // PutObject, a longer one as a multipart upload.
  void Start() {
    Result<Part> first = Read();
    if (!first.ok()) return End(first.error());
    if ((*first)->size() < part_size_) {
      auto self = std::static_pointer_cast<StreamUpload>(shared_from_this());
      return PutPart(client_, *first, target_,
                     [self](Result<storage::PutObjectOutput> r) { self->End(std::move(r)); });
    }
    held_ = std::move(*first);
    Create(part_size_);
  }

 private:
  // The next part of the stream; the requests in flight move meanwhile.
  Result<Part> Read() {
    reading_ = true;
    Result<Part> part = ReadPart(fd_, name_, part_size_, [this] { client_->RunOnce(100, fd_); });
    reading_ = false;
    return part;
  }

  // The part to send next: the one held from the start, else the next one
  // read; an empty one at the end of the stream.
  Result<Part> NextPart() {
    if (!held_) return Read();
    return std::exchange(held_, nullptr);
  }

  void SendParts() override {
    // A part that ends while the next one is read comes back here: the
    // loop below goes on once the read is done.
    if (reading_) return;
    while (!Stopping() && !ended_ && slots_.TryReserve()) {
      Result<Part> data = NextPart();
      // A part that failed while this one was read stops the upload: what
      // was read is not sent.
      if (Stopping()) {
        slots_.Release();
        break;
      }
      if (Error err = Refused(data)) {
        failure_ = err;
      } else if ((*data)->size() == 0) {
        ended_ = true;
      } else {
        if ((*data)->size() < part_size_) ended_ = true;
        SendPart(sent_++, *data);
        continue;
      }
      // A slot reserved for a part that was never started goes back.
      slots_.Release();
    }
    CompleteOrAbort(ended_);
  }

  // Why the part read cannot be sent: a failed read, or one part too many.
  Error Refused(const Result<Part>& data) const {
    if (!data.ok()) return data.error();
    if ((*data)->size() == 0 || sent_ < static_cast<size_t>(kMaxParts)) return nullptr;
    return NewError(name_ + ": more than " + std::to_string(kMaxParts) + " parts of " +
                    std::to_string(part_size_ / kMiB) + " MiB; choose a larger --part-size");
  }

  int fd_;
  std::string name_;
  uint64_t part_size_;
  Part held_;  // the first part, read before the upload existed
  size_t sent_ = 0;
  bool ended_ = false;
  bool reading_ = false;
};

}  // namespace

void StartStreamUpload(Pipeline* pipeline, storage::Client* client, int fd, const std::string& name,
                       const storage::MultipartTarget& target, const TransferOptions& options,
                       UploadDone done) {
  auto upload = std::make_shared<StreamUpload>(pipeline, client, fd, name, target,
                                               AtLeastMinPart(options.part_size), std::move(done));
  upload->Start();
}

}  // namespace rerizad
