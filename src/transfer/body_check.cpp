#include "transfer/body_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace rerizad {

namespace {

// Written bytes are hashed in steps of this size at most while a download runs.
constexpr uint64_t kHashStep = 8 << 20;

// Reads `length` bytes at `first` back from `fd` into `md5` (on the worker
// thread).
Error HashFromFile(storage::Md5* md5, int fd, uint64_t first, uint64_t length,
                   const std::string& path) {
  std::vector<char> buf(size_t{256} * 1024);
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

}  // namespace

BodyCheck::BodyCheck(storage::Client* client, std::string readback_path, bool whole_object)
    : client_(client), readback_path_(std::move(readback_path)), whole_object_(whole_object) {}

void BodyCheck::Decide(const storage::Headers& headers) {
  checks_ = whole_object_ && !storage::PlainEtagMd5(headers.Get("ETag")).empty();
}

void BodyCheck::Passed(const char* data, size_t n) {
  if (checks_) md5_.Update(data, n);
}

Error BodyCheck::WrittenUpTo(uint64_t end) {
  if (end - queued_ < kHashStep) return nullptr;
  return HashUpTo(end);
}

Error BodyCheck::HashUpTo(uint64_t end) {
  if (!checks_) queued_ = end;
  if (end == queued_) return nullptr;
  if (!readback_.ok()) {
    readback_ = UniqueFd(::open(readback_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readback_.ok()) return NewSystemError("open", readback_path_, errno);
  }
  const int fd = readback_.get();
  const uint64_t first = queued_;
  const uint64_t length = end - queued_;
  queued_ = end;
  ++jobs_;
  auto self = shared_from_this();
  auto failure = std::make_shared<Error>();
  client_->Offload(
      [self, fd, first, length, failure] {
        *failure = HashFromFile(&self->md5_, fd, first, length, self->readback_path_);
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

void BodyCheck::WhenHashed(uint64_t end, std::function<void()> next) {
  if (reads_back()) {
    if (Error err = HashUpTo(end); err && !failure_) failure_ = err;
  }
  if (jobs_ == 0) return next();
  after_jobs_ = std::move(next);
}

Error BodyCheck::Verify(const std::string& etag) {
  if (failure_) return failure_;
  const std::string expected = storage::PlainEtagMd5(etag);
  if (expected.empty() || !whole_object_) return nullptr;
  const std::string got = storage::HexOf(md5_.Digest());
  if (got == expected) return nullptr;
  return NewError("checksum mismatch: the body's MD5 is " + got + " but its ETag is " + etag);
}

}  // namespace rerizad
