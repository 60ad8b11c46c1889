/*
 * Hashes a download's bytes in order and compares the result with its ETag. Decide picks a mode
 * from the reply's headers, and the later calls follow it. Bytes on their way to an output are
 * hashed in Passed; bytes in a file are queued by WrittenUpTo and HashUpTo as read-back jobs.
 * Verify reads the finished hash, so with read-back it must run from WhenHashed's callback.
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

// Reads `length` bytes at `first` back from `fd` into `md5` (on the worker
// thread).
Error HashFromFile(storage::PartsMd5* md5, int fd, uint64_t first, uint64_t length,
                   const std::string& path) {
  std::vector<char> buf(size_t{256} * 1024);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(first));
    // An interrupted read took nothing, so the same bytes are asked for again.
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ends too early; it sets no errno, so EIO stands in.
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

void BodyCheck::HashInParts(uint64_t part_size) {
  mode_ = Mode::kHashing;
  unchecked_.clear();
  md5_ = std::make_unique<storage::PartsMd5>(part_size);
}

void BodyCheck::Decide(const storage::Headers& headers, std::optional<uint64_t> total) {
  total_ = total;
  const std::string etag = headers.Get("ETag");
  if (!whole_object_) return Skip("a range of the object is not checked");
  const std::string sse = headers.Get("x-amz-server-side-encryption");
  // Tested before the ETag's form, since an encrypted object's ETag can look like a plain MD5. The
  // prefix match also takes "aws:kms:dsse".
  if (sse.rfind("aws:kms", 0) == 0 ||
      !headers.Get("x-amz-server-side-encryption-customer-algorithm").empty())
    return Skip("its ETag is no MD5 of its bytes: it is encrypted with SSE-KMS or SSE-C");
  if (!storage::PlainEtagMd5(etag).empty()) return HashInParts(0);
  parts_ = storage::EtagPartCount(etag);
  if (parts_ == 0) return Skip("its ETag " + etag + " is no MD5");
  // One part spans the whole object. With an unknown size the part is made endless; an empty
  // object gets 1, because 0 stands for a plain MD5 here.
  if (parts_ == 1)
    return HashInParts(total.value_or(UINT64_MAX) > 0 ? total.value_or(UINT64_MAX) : 1);
  const std::string recorded = headers.Get(std::string("x-amz-meta-") + kPartSizeMeta);
  if (!recorded.empty()) {
    std::optional<uint64_t> part_size = ParseDecimal(recorded);
    // Rounded-up division: 11269 bytes in parts of 4096 make 3, but in parts of 8192 just 2, which
    // an ETag of 3 parts rules out.
    if (part_size && *part_size > 0 && total &&
        (*total + *part_size - 1) / *part_size == static_cast<uint64_t>(parts_))
      return HashInParts(*part_size);
    return Skip("the part size in its metadata (" + recorded + ") does not make its " +
                std::to_string(parts_) + " parts");
  }
  // Bytes in a file can wait to be hashed until the part size is known; passed bytes cannot be had
  // again.
  if (reads_back() && total) {
    mode_ = Mode::kWaitingForPartSize;
    unchecked_ = "the size of its parts is not known yet";
    return;
  }
  Skip("the size of its " + std::to_string(parts_) +
       " parts is not known before its bytes pass to the output");
}

// Every path leaves the waiting mode, so the download, which then goes back to its final check,
// does not ask for the size twice.
void BodyCheck::SetPartSize(uint64_t part_size, int parts) {
  if (mode_ != Mode::kWaitingForPartSize) return;
  // A service that ignores partNumber answers with the whole object and no
  // count of parts.
  if (parts != parts_ || part_size == 0 || !total_ ||
      (*total_ + part_size - 1) / part_size != static_cast<uint64_t>(parts_))
    return Skip("the service does not tell the size of its parts");
  HashInParts(part_size);
}

void BodyCheck::Passed(const char* data, size_t n) {
  if (mode_ == Mode::kHashing) md5_->Update(data, n);
}

Error BodyCheck::WrittenUpTo(uint64_t end) {
  if (mode_ != Mode::kHashing || end - queued_ < kHashStep) return nullptr;
  return HashUpTo(end);
}

Error BodyCheck::HashUpTo(uint64_t end) {
  if (mode_ == Mode::kWaitingForPartSize) return nullptr;
  // Unchecked bytes count as queued, so the next test returns. In the waiting mode queued_ stays
  // put, and hashing later starts at byte 0.
  if (mode_ == Mode::kNone) queued_ = end;
  if (end <= queued_) return nullptr;
  if (!readback_.ok()) {
    readback_ = UniqueFd(::open(readback_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readback_.ok()) return NewSystemError("open", readback_path_, errno);
  }
  const int fd = readback_.get();
  const uint64_t first = queued_;
  const uint64_t length = end - queued_;
  // Moved before the job runs, so the next call continues right behind it. The hash depends on the
  // jobs running in this order.
  queued_ = end;
  ++jobs_;
  auto self = shared_from_this();
  // The worker writes its error here, and the second callback copies it to failure_, which the
  // worker never touches.
  auto failure = std::make_shared<Error>();
  client_->Offload(
      [self, fd, first, length, failure] {
        *failure = HashFromFile(self->md5_.get(), fd, first, length, self->readback_path_);
      },
      [self, failure] {
        --self->jobs_;
        if (*failure && !self->failure_) self->failure_ = *failure;
        if (self->jobs_ > 0 || !self->after_jobs_) return;
        auto next = std::move(self->after_jobs_);
        self->after_jobs_ = nullptr;
        next();
      });
  return nullptr;
}

// With no job pending, `next` runs before this returns. A failed open is kept for Verify, so
// `next` still runs. There is room for one waiting callback: another call would replace it.
void BodyCheck::WhenHashed(uint64_t end, std::function<void()> next) {
  if (reads_back()) {
    if (Error err = HashUpTo(end); err && !failure_) failure_ = err;
  }
  if (jobs_ == 0) return next();
  after_jobs_ = std::move(next);
}

Error BodyCheck::Verify(const std::string& etag) {
  // Comes first, since a failed read leaves a gap in the hash that would otherwise pass for a
  // checksum mismatch.
  if (failure_) return failure_;
  if (mode_ != Mode::kHashing) return nullptr;
  const std::string got = md5_->Etag();
  if (got == storage::EtagText(etag)) return nullptr;
  if (parts_ > 0)
    return NewError("checksum mismatch: the body's parts give the ETag " + got +
                    " but its ETag is " + etag);
  return NewError("checksum mismatch: the body's MD5 is " + got + " but its ETag is " + etag);
}

}  // namespace rerizad
