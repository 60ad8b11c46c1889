/*
 * Checks a downloaded body against the MD5 in its ETag, or against the MD5 of its parts' MD5s for
 * a multipart one. Decide comes first and picks from the reply's headers how to hash, or notes why
 * nothing can be checked. The bytes are then hashed as they pass, or read back by offloaded jobs
 * from the spans reported as written, which may come in any order. With read-back, Verify belongs
 * after WhenHashed has called back. The jobs share ownership of the object, so a shared_ptr must
 * hold it.
 */
#include "transfer/body_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "transfer/options.h"
#include "util/text.h"

namespace rerizad {

namespace {

// Written bytes are hashed in steps of this size at most while a download runs.
constexpr uint64_t kHashStep = 8 << 20;

// Reads `length` bytes at `first` back from `fd` into `md5` (on a thread
// of the pool).
template <class Digest>
Error HashFromFile(Digest* md5, int fd, uint64_t first, uint64_t length, const std::string& path) {
  std::vector<char> buf(size_t{256} * 1024);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    // pread leaves the descriptor's offset alone, so jobs for several parts can read through one
    // descriptor at once.
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(first));
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ends before the span does; errno is not set then, so EIO
    // stands in.
    if (got <= 0) return NewSystemError("read", path, got < 0 ? errno : EIO);
    md5->Update(buf.data(), static_cast<size_t>(got));
    first += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return nullptr;
}

}  // namespace

BodyCheck::BodyCheck(storage::Client* client, std::string readback_path, bool whole_object)
    : client_(client), readback_path_(std::move(readback_path)), whole_object_(whole_object) {}

void BodyCheck::Skip(std::string why) {
  mode_ = Mode::kNone;
  unchecked_ = std::move(why);
}

// A part_size of 0 stands for a plain MD5 of the whole body. The part count rounds up: 20 MiB in
// parts of 8 MiB makes 3.
void BodyCheck::HashInParts(uint64_t part_size) {
  mode_ = Mode::kHashing;
  unchecked_.clear();
  md5_ = std::make_unique<storage::PartsMd5>(part_size);
  // Parts of a known size in a file of a known size: each on its own.
  const uint64_t parts = part_size > 0 && total_ && *total_ > 0 && part_size < *total_
                             ? (*total_ + part_size - 1) / part_size
                             : 1;
  // Parts get digests of their own only when read back; bytes that merely pass by go through the
  // one running md5_.
  apart_ = reads_back() && parts > 1;
  if (!apart_) return;
  part_size_ = part_size;
  part_digests_.assign(parts, std::string());
  part_queued_.assign(parts, false);
}

void BodyCheck::Decide(const storage::Headers& headers, std::optional<uint64_t> total) {
  total_ = total;
  const std::string etag = headers.Get("ETag");
  if (!whole_object_) return Skip("a range of the object is not checked");
  const std::string sse = headers.Get("x-amz-server-side-encryption");
  // Tested before the ETag's form, since an encrypted object's ETag can look like a plain MD5 and
  // would give a false mismatch.
  if (sse.rfind("aws:kms", 0) == 0 ||
      !headers.Get("x-amz-server-side-encryption-customer-algorithm").empty())
    return Skip("its ETag is no MD5 of its bytes: it is encrypted with SSE-KMS or SSE-C");
  if (!storage::PlainEtagMd5(etag).empty()) return HashInParts(0);
  parts_ = storage::EtagPartCount(etag);
  if (parts_ == 0) return Skip("its ETag " + etag + " is no MD5");
  // With a single part, any size not below the body's gives the same digest, so an unknown total
  // becomes the largest value. An empty body takes 1, as 0 would select the plain MD5.
  if (parts_ == 1)
    return HashInParts(total.value_or(UINT64_MAX) > 0 ? total.value_or(UINT64_MAX) : 1);
  const std::string recorded = headers.Get(std::string("x-amz-meta-") + kPartSizeMeta);
  if (!recorded.empty()) {
    std::optional<uint64_t> part_size = ParseDecimal(recorded);
    // The recorded size counts only if it yields the ETag's part count: 20 MiB at 8 MiB fits "-3",
    // but with "-4" the check is skipped rather than failed.
    if (part_size && *part_size > 0 && total &&
        (*total + *part_size - 1) / *part_size == static_cast<uint64_t>(parts_))
      return HashInParts(*part_size);
    return Skip("the part size in its metadata (" + recorded + ") does not make its " +
                std::to_string(parts_) + " parts");
  }
  // Waiting is possible only with read-back: the file still holds the bytes once the size is
  // known.
  if (reads_back() && total) {
    mode_ = Mode::kWaitingForPartSize;
    unchecked_ = "the size of its parts is not known yet";
    return;
  }
  Skip("the size of its " + std::to_string(parts_) +
       " parts is not known before its bytes pass to the output");
}

void BodyCheck::SetPartSize(uint64_t part_size, int parts) {
  if (mode_ != Mode::kWaitingForPartSize) return;
  // A service that ignores partNumber answers with the whole object and no
  // count of parts.
  if (parts != parts_ || part_size == 0 || !total_ ||
      (*total_ + part_size - 1) / part_size != static_cast<uint64_t>(parts_))
    return Skip("the service does not tell the size of its parts");
  HashInParts(part_size);
}

// The bytes must come in body order, each once, because they feed a running digest; in any other
// mode they are dropped.
void BodyCheck::Passed(const char* data, size_t n) {
  if (mode_ == Mode::kHashing) md5_->Update(data, n);
}

bool BodyCheck::AllWritten(uint64_t first, uint64_t end) const {
  if (first >= end) return true;
  // Spans are half-open and never touch each other, so only the last one starting at or before
  // `first` can hold the range. With 0-100 and 200-300 written, 50-80 is found and 50-250 is not.
  auto it = written_.upper_bound(first);
  if (it == written_.begin()) return false;
  --it;
  return it->first <= first && it->second >= end;
}

uint64_t BodyCheck::WrittenPrefix() const {
  if (written_.empty() || written_.begin()->first != 0) return 0;
  return written_.begin()->second;
}

Error BodyCheck::Written(uint64_t first, uint64_t length) {
  if (length == 0) return nullptr;
  uint64_t end = first + length;
  // Merged with the spans it touches or overlaps.
  auto it = written_.upper_bound(first);
  if (it != written_.begin() && std::prev(it)->second >= first) --it;
  // Writing 100-200 between 0-100 and 200-300 absorbs both and leaves the single span 0-300.
  while (it != written_.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    it = written_.erase(it);
  }
  written_.emplace(first, end);
  // The span is recorded even while the part size is unknown, so hashing can catch up after
  // SetPartSize.
  if (mode_ != Mode::kHashing) return nullptr;
  if (apart_) return HashWrittenParts(std::nullopt);
  const uint64_t prefix = WrittenPrefix();
  // A job waits for at least 8 MiB of new prefix; WhenHashed queues whatever remains at the end.
  if (prefix - queued_ < kHashStep) return nullptr;
  return HashPrefixUpTo(prefix);
}

Error BodyCheck::OpenReadback() {
  if (readback_.ok()) return nullptr;
  readback_ = UniqueFd(::open(readback_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readback_.ok()) return NewSystemError("open", readback_path_, errno);
  return nullptr;
}

void BodyCheck::JobDone(const Error& failure) {
  --jobs_;
  if (failure && !failure_) failure_ = failure;
  if (jobs_ > 0 || !after_jobs_) return;
  // Moved out and cleared before the call, so that `next` may itself register another wait.
  auto next = std::move(after_jobs_);
  after_jobs_ = nullptr;
  next();
}

Error BodyCheck::HashWrittenParts(std::optional<uint64_t> end) {
  const uint64_t total = end ? *end : total_.value_or(0);
  for (size_t k = 0; k < part_queued_.size(); ++k) {
    if (part_queued_[k]) continue;
    const uint64_t first = k * part_size_;
    // The last part may be short: at 20 MiB with parts of 8 MiB, part index 2 covers 16 to 20 MiB.
    const uint64_t last = std::min(first + part_size_, total);
    if (first >= last || !AllWritten(first, last)) continue;
    if (Error err = OpenReadback()) return err;
    // Marked when queued, not when hashed, so the next Written does not hash the same part twice.
    part_queued_[k] = true;
    ++jobs_;
    auto self = shared_from_this();
    auto digest = std::make_shared<std::string>();
    auto failure = std::make_shared<Error>();
    const int fd = readback_.get();
    client_->Offload(
        [self, fd, first, length = last - first, digest, failure] {
          storage::Md5 md5;
          *failure = HashFromFile(&md5, fd, first, length, self->readback_path_);
          if (!*failure) *digest = md5.Digest();
        },
        [self, k, digest, failure] {
          self->part_digests_[k] = *digest;
          self->JobDone(*failure);
        });
  }
  return nullptr;
}

Error BodyCheck::HashPrefixUpTo(uint64_t end) {
  if (mode_ == Mode::kWaitingForPartSize) return nullptr;
  if (mode_ == Mode::kNone) queued_ = end;
  if (end <= queued_) return nullptr;
  if (Error err = OpenReadback()) return err;
  // All prefix jobs share one lane because they feed the same md5_: run together or out of order,
  // they would spoil the digest.
  if (lane_ == storage::kAnyLane) lane_ = client_->NewLane();
  const int fd = readback_.get();
  const uint64_t first = queued_;
  const uint64_t length = end - queued_;
  queued_ = end;
  ++jobs_;
  auto self = shared_from_this();
  auto failure = std::make_shared<Error>();
  client_->Offload(
      [self, fd, first, length, failure] {
        *failure = HashFromFile(self->md5_.get(), fd, first, length, self->readback_path_);
      },
      [self, failure] { self->JobDone(*failure); }, lane_);
  return nullptr;
}

// `next` runs at once, inside this call, when no job is pending. Only one waiter is kept, so a
// second call before the jobs end replaces the first. A failure to queue is held for Verify.
void BodyCheck::WhenHashed(uint64_t end, std::function<void()> next) {
  if (reads_back() && mode_ == Mode::kHashing) {
    Error err = apart_ ? HashWrittenParts(end) : HashPrefixUpTo(end);
    if (err && !failure_) failure_ = err;
  }
  if (jobs_ == 0) return next();
  after_jobs_ = std::move(next);
}

Error BodyCheck::Verify(const std::string& etag) {
  if (failure_) return failure_;
  // Null is also the answer when nothing was hashed; unchecked_ then holds the reason.
  if (mode_ != Mode::kHashing) return nullptr;
  std::string got;
  if (apart_) {
    // The parts' digests in part order, whatever order they were hashed in.
    std::string digests;
    for (size_t k = 0; k < part_digests_.size(); ++k) {
      // A part has no digest if it was never wholly written or its job has not finished.
      if (part_digests_[k].empty())
        return NewError("checksum: part " + std::to_string(k + 1) + " of the body was not hashed");
      digests += part_digests_[k];
    }
    // A multipart ETag is the MD5 of the parts' binary digests joined together, then a dash and
    // the count: 3 parts give 48 bytes to hash and the ending "-3".
    storage::Md5 whole;
    whole.Update(digests.data(), digests.size());
    got = storage::HexOf(whole.Digest()) + "-" + std::to_string(part_digests_.size());
  } else {
    got = md5_->Etag();
  }
  if (got == storage::EtagText(etag)) return nullptr;
  if (parts_ > 0)
    return NewError("checksum mismatch: the body's parts give the ETag " + got +
                    " but its ETag is " + etag);
  return NewError("checksum mismatch: the body's MD5 is " + got + " but its ETag is " + etag);
}

}  // namespace rerizad
