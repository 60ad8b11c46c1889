// Uploads of a stream of unknown length (standard input).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/body.h"
#include "transfer/meter.h"
#include "transfer/multipart.h"
#include "transfer/upload.h"
#include "util/signal_cleanup.h"

namespace rerizad {

namespace {

// Reads up to `want` bytes, fewer only at the end of the stream. While the
// stream has nothing to give, `wait` runs (it moves the requests in flight
// until the stream is readable), and a deferred signal is handled.
Result<std::string> ReadPart(int fd, const std::string& name, uint64_t want,
                             const std::function<void()>& wait) {
  std::string data(static_cast<size_t>(want), '\0');
  size_t have = 0;
  while (have < data.size()) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      wait();
      CheckDeferredSignal();
      continue;
    }
    ssize_t got = ::read(fd, data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("read", name, errno);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  data.resize(have);
  return data;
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
    Result<std::string> first = Read();
    if (!first.ok()) return End(first.error());
    if (first->size() < part_size_) {
      auto self = std::static_pointer_cast<StreamUpload>(shared_from_this());
      return StartTextUpload(
          client_, std::move(*first), target_,
          [self](Result<storage::PutObjectOutput> r) { self->End(std::move(r)); });
    }
    held_ = std::move(*first);
    Create();
  }

 private:
  // The next part of the stream; the requests in flight move meanwhile.
  Result<std::string> Read() {
    reading_ = true;
    Result<std::string> part =
        ReadPart(fd_, name_, part_size_, [this] { client_->RunOnce(100, fd_); });
    reading_ = false;
    return part;
  }

  // The part to send next: the one held from the start, else the next one
  // read; "" at the end of the stream.
  Result<std::string> NextPart() {
    if (!held_) return Read();
    std::string data = std::move(*held_);
    held_.reset();
    return data;
  }

  void SendParts() override {
    // A part that ends while the next one is read comes back here: the
    // loop below goes on once the read is done.
    if (reading_) return;
    while (!failure_ && !ended_ && slots_.TryReserve()) {
      Result<std::string> data = NextPart();
      if (Error err = Refused(data)) {
        failure_ = err;
      } else if (data->empty()) {
        ended_ = true;
      } else {
        if (data->size() < part_size_) ended_ = true;
        SendPart(sent_++, std::make_shared<storage::StringBody>(std::move(*data)));
        continue;
      }
      // A slot reserved for a part that was never started goes back.
      slots_.Release();
    }
    CompleteOrAbort(ended_);
  }

  // Why the part read cannot be sent: a failed read, or one part too many.
  Error Refused(const Result<std::string>& data) const {
    if (!data.ok()) return data.error();
    if (data->empty() || sent_ < static_cast<size_t>(kMaxParts)) return nullptr;
    return NewError(name_ + ": more than " + std::to_string(kMaxParts) + " parts of " +
                    std::to_string(part_size_ / kMiB) + " MiB; choose a larger --part-size");
  }

  int fd_;
  std::string name_;
  uint64_t part_size_;
  std::optional<std::string> held_;  // the first part, read before the upload existed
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
