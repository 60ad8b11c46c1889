#include "cmd/transfer.h"

#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "storage/body.h"
#include "storage/digest.h"
#include "log/progress.h"
#include "util/signal_cleanup.h"

namespace rerizad {

uint64_t PartSizeFor(uint64_t size, uint64_t chosen) {
  uint64_t part = chosen < kMinPartSize ? kMinPartSize : chosen;
  const uint64_t needed = (size + kMaxParts - 1) / kMaxParts;
  if (part < needed) part = (needed + kMiB - 1) / kMiB * kMiB;
  return part;
}

bool UploadsInParts(uint64_t size, const TransferOptions& options) {
  return size > kMaxSinglePut || (options.jobs > 1 && size >= kPartsFrom);
}

namespace {

// The MD5 an ETag names, lower-case hex; "" when the ETag is not a plain
// MD5 (a multipart object's "-N" form, a weak or opaque tag).
std::string EtagMd5(const std::string& etag) {
  std::string text = etag;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  if (text.size() != 32) return "";
  for (char& c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Aborts the upload `upload_id` at once and waits for the reply (at most a
// few seconds): the run is being stopped by a signal.
void AbortBeforeExit(storage::Client* client, const storage::MultipartTarget& target,
                     const std::string& upload_id) {
  auto finished = std::make_shared<bool>(false);
  client->StartAbortMultipartUpload(target, upload_id,
                                    [finished](Result<bool>) { *finished = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*finished && std::chrono::steady_clock::now() < deadline) client->RunOnce(100);
}

// ---- multipart upload ----

// What every multipart upload does around its parts: create it, hold the
// parts' ETags, complete it, or abort it on a failure or when a signal stops
// the run, and hand the outcome over once. Parts hold request slots of the
// pipeline: the step's own for the first part, TakeExtraSlot for more.
class MultipartSession : public std::enable_shared_from_this<MultipartSession> {
 public:
  virtual ~MultipartSession() = default;

 protected:
  MultipartSession(Pipeline* pipeline, storage::Client* client, storage::MultipartTarget target,
                   UploadDone done)
      : pipeline_(pipeline), client_(client), target_(std::move(target)), done_(std::move(done)) {}

  // Sends the parts, calling Finished once none is in flight any more.
  virtual void Pump() = 0;

  void Create() {
    auto self = shared_from_this();
    client_->StartCreateMultipartUpload(target_, [self](Result<std::string> id) {
      if (!id.ok()) return self->End(id.error());
      self->upload_id_ = *id;
      // Stopped by a signal from here on, the run aborts the upload first.
      MultipartSession* raw = self.get();
      self->guard_ = std::make_unique<DeferredSignals>([raw] {
        raw->interrupted_ = true;
        AbortBeforeExit(raw->client_, raw->target_, raw->upload_id_);
      });
      self->Pump();
    });
  }

  // Whether one more part may start now: the first part in flight uses the
  // step's slot, each further one a free slot of the pipeline.
  bool MayStartPart() {
    if (in_flight_ == 0) return true;
    if (!pipeline_->TryTakeSlot()) return false;
    ++extra_slots_;
    return true;
  }

  // Sends part `index` (0-based) with `body`, which lives until its reply.
  void SendPart(size_t index, std::shared_ptr<storage::BodySource> body) {
    if (etags_.size() <= index) etags_.resize(index + 1);
    ++in_flight_;
    auto self = shared_from_this();
    client_->StartUploadPart(target_, upload_id_, static_cast<int>(index) + 1, body.get(),
                             [self, index, body](Result<std::string> etag) {
                               self->PartEnded(index, std::move(etag));
                             });
  }

  // Gives back the slots beyond what the parts in flight hold.
  void ReturnSpareSlots() {
    while (extra_slots_ > 0 && extra_slots_ >= in_flight_) {
      pipeline_->GiveSlot();
      --extra_slots_;
    }
  }

  // With nothing in flight: aborts after a failure, or completes once
  // `all_sent`.
  void Finished(bool all_sent) {
    if (in_flight_ > 0) return;
    if (failure_) return Abort();
    if (all_sent) Complete();
  }

  void End(Result<storage::PutObjectOutput> result) {
    guard_.reset();
    UploadDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
  }

  Pipeline* pipeline_;
  storage::Client* client_;
  storage::MultipartTarget target_;
  std::string upload_id_;
  std::vector<std::string> etags_;
  int in_flight_ = 0;
  bool interrupted_ = false;
  Error failure_;

 private:
  void PartEnded(size_t index, Result<std::string> etag) {
    --in_flight_;
    ReturnSpareSlots();
    if (!etag.ok()) {
      if (!failure_) failure_ = etag.error();
    } else {
      etags_[index] = *etag;
    }
    if (!interrupted_) Pump();
  }

  void Complete() {
    auto self = shared_from_this();
    client_->StartCompleteMultipartUpload(target_, upload_id_, etags_,
                                          [self](Result<std::string> etag) {
                                            if (!etag.ok()) {
                                              self->failure_ = etag.error();
                                              return self->Abort();
                                            }
                                            storage::PutObjectOutput out;
                                            out.ETag = etag->empty() ? self->ExpectedEtag() : *etag;
                                            self->End(std::move(out));
                                          });
  }

  // Drops the parts sent so far; the upload's own failure is what is
  // reported, whatever the abort gives.
  void Abort() {
    auto self = shared_from_this();
    client_->StartAbortMultipartUpload(target_, upload_id_,
                                       [self](Result<bool>) { self->End(self->failure_); });
  }

  // The ETag services give an object made of parts: the MD5 of the parts'
  // MD5s, "-" and the number of parts; "" when a part's ETag is no MD5.
  std::string ExpectedEtag() const {
    storage::Md5 md5;
    for (const std::string& part : etags_) {
      const std::string hex = EtagMd5(part);
      if (hex.empty()) return "";
      std::string raw;
      for (size_t i = 0; i < hex.size(); i += 2)
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      md5.Update(raw.data(), raw.size());
    }
    return "\"" + storage::HexOf(md5.Digest()) + "-" + std::to_string(etags_.size()) + "\"";
  }

  UploadDone done_;
  std::unique_ptr<DeferredSignals> guard_;
  int extra_slots_ = 0;
};

// A multipart upload from a file: parts are read with pread, so that they
// go up at once.
class PartsUpload : public MultipartSession {
 public:
  PartsUpload(Pipeline* pipeline, storage::Client* client, std::shared_ptr<UniqueFd> fd,
              std::string name, uint64_t size, storage::MultipartTarget target,
              uint64_t part_size, UploadDone done)
      : MultipartSession(pipeline, client, std::move(target), std::move(done)),
        fd_(std::move(fd)),
        name_(std::move(name)),
        size_(size),
        part_size_(part_size) {
    parts_ = static_cast<int>((size_ + part_size_ - 1) / part_size_);
    if (parts_ == 0) parts_ = 1;
  }

  void Begin() { Create(); }

 private:
  void Pump() override {
    while (!failure_ && next_ < parts_ && MayStartPart()) {
      const uint64_t offset = static_cast<uint64_t>(next_) * part_size_;
      const uint64_t length = std::min(part_size_, size_ - offset);
      SendPart(static_cast<size_t>(next_++),
               std::make_shared<storage::FileRangeBody>(fd_->get(), offset, length, name_));
    }
    Finished(next_ == parts_);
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
    auto upload = std::make_shared<PartsUpload>(pipeline, client, std::move(fd), name, size, target,
                                                PartSizeFor(size, options.part_size),
                                                std::move(done));
    upload->Begin();
    return;
  }
  auto body = std::make_shared<storage::FileRangeBody>(fd->get(), 0, size, name);
  storage::PutObjectInput input;
  input.Body = body.get();
  input.Bucket = target.bucket;
  input.Key = target.key;
  if (!target.content_type.empty()) input.ContentType = target.content_type;
  client->StartPutObject(input, {},
                         [fd, body, done = std::move(done)](Result<storage::PutObjectOutput> r) {
                           done(std::move(r));
                         });
}

// ---- upload of a stream ----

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

  void Begin() {
    Result<std::string> first = Read();
    if (!first.ok()) return End(first.error());
    if (first->size() < part_size_) return Single(std::move(*first));
    held_ = std::move(*first);
    Create();
  }

 private:
  // A stream that ended within its first part: one PutObject.
  void Single(std::string data) {
    auto body = std::make_shared<storage::StringBody>(std::move(data));
    storage::PutObjectInput input;
    input.Body = body.get();
    input.Bucket = target_.bucket;
    input.Key = target_.key;
    if (!target_.content_type.empty()) input.ContentType = target_.content_type;
    auto self = std::static_pointer_cast<StreamUpload>(shared_from_this());
    client_->StartPutObject(input, {}, [self, body](Result<storage::PutObjectOutput> r) {
      self->End(std::move(r));
    });
  }

  // The next part of the stream; the requests in flight move meanwhile.
  Result<std::string> Read() {
    reading_ = true;
    Result<std::string> part =
        ReadPart(fd_, name_, part_size_, [this] { client_->RunOnce(100, fd_); });
    reading_ = false;
    return part;
  }

  void Pump() override {
    // A part that ends while the next one is read comes back here: the
    // loop below goes on once the read is done.
    if (reading_) return;
    while (!failure_ && !ended_ && MayStartPart()) {
      std::string data;
      if (held_) {
        data = std::move(*held_);
        held_.reset();
      } else {
        Result<std::string> part = Read();
        if (!part.ok()) {
          failure_ = part.error();
          break;
        }
        data = std::move(*part);
      }
      if (data.empty()) {
        ended_ = true;
        break;
      }
      if (sent_ >= static_cast<size_t>(kMaxParts)) {
        failure_ = NewError(name_ + ": more than " + std::to_string(kMaxParts) + " parts of " +
                            std::to_string(part_size_ / kMiB) + " MiB; choose a larger --part-size");
        break;
      }
      if (data.size() < part_size_) ended_ = true;
      SendPart(sent_++, std::make_shared<storage::StringBody>(std::move(data)));
    }
    // A slot taken for a part that was never started goes back.
    ReturnSpareSlots();
    Finished(ended_);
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

void StartStreamUpload(Pipeline* pipeline, storage::Client* client, int fd,
                       const std::string& name, const storage::MultipartTarget& target,
                       const TransferOptions& options, UploadDone done) {
  const uint64_t part = options.part_size < kMinPartSize ? kMinPartSize : options.part_size;
  auto upload =
      std::make_shared<StreamUpload>(pipeline, client, fd, name, target, part, std::move(done));
  upload->Begin();
}

// ---- download ----

namespace {

// The total size in a Content-Range value "bytes a-b/total"; nullopt if none.
std::optional<uint64_t> RangeTotal(const std::string& value) {
  size_t slash = value.rfind('/');
  if (slash == std::string::npos || slash + 1 >= value.size()) return std::nullopt;
  uint64_t total = 0;
  for (size_t i = slash + 1; i < value.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
    total = total * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  return total;
}

std::string RangeOf(uint64_t first, uint64_t length) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
}

// Written bytes are hashed in steps of this size at most while a download runs.
constexpr uint64_t kHashStep = 8 << 20;

// Reads `length` bytes at `first` back from `fd` into `md5` (on the worker
// thread).
Error HashFromFile(storage::Md5* md5, int fd, uint64_t first, uint64_t length,
                   const std::string& path) {
  std::vector<char> buf(256 * 1024);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(first));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return NewSystemError("read", path, got < 0 ? errno : EIO);
    md5->Update(buf.data(), static_cast<size_t>(got));
    first += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return nullptr;
}

class Download : public std::enable_shared_from_this<Download> {
 public:
  Download(Pipeline* pipeline, storage::Client* client, DownloadRequest request,
           TransferOptions options, std::function<void(DownloadEnd)> done)
      : pipeline_(pipeline),
        client_(client),
        request_(std::move(request)),
        options_(options),
        done_(std::move(done)) {
    part_size_ = options_.part_size < kMinPartSize ? kMinPartSize : options_.part_size;
  }

  void Begin() {
    const bool ranged = options_.jobs > 1 && request_.range.empty() && request_.file != nullptr &&
                        request_.file->CanWriteAt() &&
                        (!request_.size || *request_.size >= kPartsFrom);
    if (ranged) return First();
    Whole();
  }

 private:
  // The object's size, from the first reply's headers, for the progress
  // line when no listing told it.
  void NoteTotal() {
    if (total_noted_) return;
    total_noted_ = true;
    Progress* progress = CurrentProgress();
    if (progress == nullptr || request_.size) return;
    std::optional<uint64_t> total = RangeTotal(meta_.headers.Get("Content-Range"));
    if (!total) {
      const std::string length = meta_.headers.Get("Content-Length");
      uint64_t value = 0;
      for (char c : length) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return;
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (length.empty()) return;
      total = value;
    }
    progress->AddTotal(*total, 0);
  }

  // Bytes written into a file at their offsets are read back and hashed on
  // the worker thread, in order, while the transfer goes on; bytes that go
  // to standard output or a pipe are hashed as they pass.
  bool HashesOnWorker() const { return request_.file != nullptr && request_.file->CanWriteAt(); }

  // Writes bytes that arrive in order.
  Error WriteInOrder(const char* data, size_t n) {
    NoteTotal();
    if (!checks_decided_) {
      // The reply's headers are in place before its first byte: only a
      // whole object with a plain-MD5 ETag can be checked, so only then
      // is it hashed.
      checks_decided_ = true;
      checks_ = request_.range.empty() && !EtagMd5(meta_.headers.Get("ETag")).empty();
    }
    if (!HashesOnWorker()) {
      if (checks_) md5_.Update(data, n);
      in_order_ += n;
      return request_.file == nullptr ? WriteAllFd(1, data, n, "/dev/stdout")
                                      : request_.file->Write(data, n);
    }
    Error err = request_.file->WriteAt(in_order_, data, n);
    in_order_ += n;
    if (!err && in_order_ - hash_queued_ >= kHashStep) err = QueueHash();
    return err;
  }

  // Hands the bytes written from the start and not hashed yet to the
  // worker thread.
  Error QueueHash() {
    if (!checks_) hash_queued_ = in_order_;
    if (in_order_ == hash_queued_) return nullptr;
    const std::string path = request_.file->written_path();
    if (!readback_.ok()) {
      readback_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!readback_.ok()) return NewSystemError("open", path, errno);
    }
    const int fd = readback_.get();
    const uint64_t first = hash_queued_;
    const uint64_t length = in_order_ - hash_queued_;
    hash_queued_ = in_order_;
    ++hash_jobs_;
    auto self = shared_from_this();
    auto failure = std::make_shared<Error>();
    client_->Offload(
        [self, fd, first, length, path, failure] {
          *failure = HashFromFile(&self->md5_, fd, first, length, path);
        },
        [self, failure] {
          --self->hash_jobs_;
          if (*failure && !self->hash_failure_) self->hash_failure_ = *failure;
          if (self->hash_jobs_ > 0 || !self->after_hashes_) return;
          auto next = std::move(self->after_hashes_);
          self->after_hashes_ = nullptr;
          next();
        });
    return nullptr;
  }

  // Runs `next` once every byte written so far is hashed.
  void WhenHashed(std::function<void()> next) {
    if (HashesOnWorker()) {
      if (Error err = QueueHash(); err && !hash_failure_) hash_failure_ = err;
    }
    if (hash_jobs_ == 0) return next();
    after_hashes_ = std::move(next);
  }

  // Checks the bytes received in order, the whole object, against its ETag.
  Error Verify(const std::string& etag) {
    if (hash_failure_) return hash_failure_;
    const std::string expected = EtagMd5(etag);
    if (expected.empty() || !request_.range.empty()) return nullptr;
    const std::string got = storage::HexOf(md5_.Digest());
    if (got == expected) return nullptr;
    return NewError("checksum mismatch: the body's MD5 is " + got + " but its ETag is " + etag);
  }

  void Whole() {
    storage::GetObjectInput input;
    input.Bucket = request_.bucket;
    input.Key = request_.key;
    if (!request_.range.empty()) input.Range = request_.range;
    auto self = shared_from_this();
    storage::CallOptions opt;
    opt.reply = &meta_;
    in_order_ = 0;
    total_noted_ = false;
    checks_decided_ = false;
    client_->StartGetObject(
        input,
        [self](const char* data, size_t n) { return self->WriteInOrder(data, n); }, opt,
        [self](Result<storage::GetObjectOutput> r) {
          const bool started = self->meta_.status >= 200 && self->meta_.status < 300;
          if (!r.ok()) return self->End({r.error(), started});
          self->WhenHashed([self, etag = r->ETag.value_or("")] {
            Error bad = self->meta_.status == 200 ? self->Verify(etag) : nullptr;
            self->End({bad, true});
          });
        });
  }

  // The first range tells the size and the ETag that the other ranges are
  // pinned to.
  void First() {
    storage::GetObjectInput input;
    input.Bucket = request_.bucket;
    input.Key = request_.key;
    input.Range = RangeOf(0, part_size_);
    auto self = shared_from_this();
    storage::CallOptions opt;
    opt.reply = &meta_;
    client_->StartGetObject(
        input, [self](const char* data, size_t n) { return self->WriteInOrder(data, n); }, opt,
        [self](Result<storage::GetObjectOutput> r) {
          const int status = self->meta_.status;
          if (!r.ok()) {
            // An empty object has no first byte to ask for.
            if (status == 416) return self->Whole();
            return self->End({r.error(), status >= 200 && status < 300});
          }
          const std::string etag = r->ETag.value_or("");
          std::optional<uint64_t> total =
              status == 206 ? RangeTotal(r->ContentRange.value_or("")) : std::nullopt;
          if (!total || *total <= self->in_order_) {
            // The whole object came (a service that ignores ranges sends it all).
            return self->WhenHashed([self, etag] { self->End({self->Verify(etag), true}); });
          }
          if (etag.empty())
            return self->End({NewError("ranged download: the reply has no ETag"), true});
          self->etag_ = etag;
          self->total_ = *total;
          self->next_ = self->in_order_;
          self->Pump();
        });
  }

  void Pump() {
    while (!failure_ && next_ < total_) {
      if (in_flight_ > 0) {
        if (!pipeline_->TryTakeSlot()) break;
        ++extra_slots_;
      }
      const uint64_t length = std::min(part_size_, total_ - next_);
      StartRange(next_, length);
      next_ += length;
    }
    if (in_flight_ > 0) return;
    if (failure_) return End({failure_, true});
    auto self = shared_from_this();
    WhenHashed([self] {
      if (!self->failure_ && self->in_order_ == self->total_) self->failure_ = self->Verify(self->etag_);
      self->End({self->failure_, true});
    });
  }

  // Moves the written prefix over the ranges that now join it, and hands
  // it to the hashing.
  Error JoinArrived() {
    for (auto it = arrived_.begin(); it != arrived_.end() && it->first == in_order_;
         it = arrived_.erase(it))
      in_order_ += it->second;
    return QueueHash();
  }

  void StartRange(uint64_t first, uint64_t length) {
    storage::GetObjectInput input;
    input.Bucket = request_.bucket;
    input.Key = request_.key;
    input.Range = RangeOf(first, length);
    storage::CallOptions opt;
    opt.extra_headers.emplace_back("If-Match", etag_);
    auto self = shared_from_this();
    auto written = std::make_shared<uint64_t>(0);
    ++in_flight_;
    client_->StartGetObject(
        input,
        [self, first, length, written](const char* data, size_t n) -> Error {
          if (*written + n > length)
            return NewError("ranged download: more bytes than the range asked for");
          Error err = self->request_.file->WriteAt(first + *written, data, n);
          *written += n;
          return err;
        },
        opt,
        [self, first, length, written](Result<storage::GetObjectOutput> r) {
          --self->in_flight_;
          while (self->extra_slots_ > 0 && self->extra_slots_ >= self->in_flight_) {
            self->pipeline_->GiveSlot();
            --self->extra_slots_;
          }
          if (!r.ok()) {
            if (!self->failure_) self->failure_ = r.error();
          } else if (*written != length && !self->failure_) {
            self->failure_ = NewError("ranged download: " + std::to_string(*written) +
                                      " bytes instead of " + std::to_string(length));
          } else if (!self->failure_) {
            self->arrived_[first] = length;
            if (Error err = self->JoinArrived()) self->failure_ = err;
          }
          self->Pump();
        });
  }

  void End(DownloadEnd end) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(end));
  }

  Pipeline* pipeline_;
  storage::Client* client_;
  DownloadRequest request_;
  TransferOptions options_;
  std::function<void(DownloadEnd)> done_;
  uint64_t part_size_;
  storage::ReplyMeta meta_;
  // Touched by the worker's jobs alone while any is queued.
  storage::Md5 md5_;
  uint64_t in_order_ = 0;     // bytes from the start that are written
  uint64_t hash_queued_ = 0;  // bytes from the start handed to the worker to hash
  int hash_jobs_ = 0;         // hashing jobs queued and not done
  Error hash_failure_;
  bool checks_decided_ = false;  // set by the first byte of the reply
  bool checks_ = false;          // the bytes are hashed for the ETag check
  std::function<void()> after_hashes_;    // runs when the last hashing job is done
  std::map<uint64_t, uint64_t> arrived_;  // ranges written past in_order_: first -> length
  UniqueFd readback_;
  bool total_noted_ = false;
  std::string etag_;
  uint64_t total_ = 0;
  uint64_t next_ = 0;
  int in_flight_ = 0;
  int extra_slots_ = 0;
  Error failure_;
};

}  // namespace

void StartDownload(Pipeline* pipeline, storage::Client* client, const DownloadRequest& request,
                   const TransferOptions& options, std::function<void(DownloadEnd)> done) {
  auto download = std::make_shared<Download>(pipeline, client, request, options, std::move(done));
  download->Begin();
}

}  // namespace rerizad
