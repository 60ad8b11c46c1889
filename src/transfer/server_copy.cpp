/*
 * Chooses between one CopyObject and a copy in parts, and runs either without blocking. A known
 * size that fits one request goes straight to CopyWhole; otherwise a HeadObject reply supplies the
 * size, ETag and headers, and CopyFromHead decides again from that size. A copy in parts is a
 * MultipartSession whose SendParts issues one ranged request per reserved slot. Each route ends in
 * the caller's `done`, with a null Error on success.
 */
#include "transfer/server_copy.h"

#include <strings.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "storage/storage_error.h"
#include "transfer/multipart.h"

namespace rerizad {

namespace {

// One CopyObject with no content type and no metadata directive: the
// service then copies the source's metadata, its content type included.
void CopyWhole(storage::Client* client, const ObjectName& source, const ObjectName& target,
               CopyDone done) {
  storage::CopyObjectInput input;
  input.Bucket = target.bucket;
  input.Key = target.key;
  input.CopySource = "/" + source.bucket + "/" + source.key;
  client->StartCopyObject(input, {},
                          [done = std::move(done)](const Result<storage::CopyObjectOutput>& reply) {
                            done(reply.ok() ? nullptr : reply.error());
                          });
}

// Copies a source of known size in ranges of part_size_. The part count is rounded up: 25 bytes in
// parts of 10 give (25 + 9) / 10 = 3. part_size must not be zero.
class CopyInParts : public MultipartSession {
 public:
  CopyInParts(Pipeline* pipeline, storage::Client* client, storage::MultipartTarget target,
              ObjectName source, std::string etag, uint64_t size, uint64_t part_size,
              UploadDone done)
      : MultipartSession(pipeline, client, std::move(target), std::move(done)),
        source_(std::move(source)),
        etag_(std::move(etag)),
        size_(size),
        part_size_(part_size),
        parts_((size + part_size - 1) / part_size) {}

  void Start() { Create(part_size_); }

 private:
  // next_ keeps its value between calls, so a later call goes on with the first part not yet sent.
  void SendParts() override {
    // TryReserve comes last because it has an effect: a slot is taken only when there is a part to
    // send with it.
    while (!Stopping() && next_ < parts_ && slots_.TryReserve()) {
      storage::CopyPartSource range;
      range.bucket = source_.bucket;
      range.key = source_.key;
      range.first = next_ * part_size_;
      // The last byte is inclusive and capped by the size: with 25 bytes in parts of 10, part
      // index 2 covers 20 to 24.
      range.last = std::min(range.first + part_size_, size_) - 1;
      // Ties each part to the same version of the source; otherwise a source replaced midway could
      // give an object mixed from two versions.
      range.if_match = etag_;
      SendCopyPart(static_cast<size_t>(next_++), range);
    }
    CompleteOrAbort(next_ == parts_);
  }

  ObjectName source_;
  std::string etag_;
  uint64_t size_;
  uint64_t part_size_;
  uint64_t parts_;
  uint64_t next_ = 0;
};

// The failure of a copy in parts, with the cause named when the source
// changed under it.
Error CopyFailure(const Error& err, const std::string& etag) {
  // Other errors pass through unchanged. This code is the service's answer when the if_match
  // condition no longer holds.
  if (storage::ErrorCode(err) != "PreconditionFailed") return err;
  return NewError("the source changed while it was copied (it no longer has the ETag " + etag +
                  "): " + ErrorText(err));
}

void CopyFromHead(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                  const storage::HeadObjectOutput& head, const ObjectName& target,
                  const TransferOptions& options, CopyDone done) {
  // A missing, zero or negative length counts as 0, so the cast to unsigned never sees a negative
  // value.
  const uint64_t size = head.ContentLength && *head.ContentLength > 0
                            ? static_cast<uint64_t>(*head.ContentLength)
                            : 0;
  if (!CopiesInParts(size, options)) return CopyWhole(client, source, target, std::move(done));
  // Copied out of the reply because both the session and its completion callback need it after
  // this function returns.
  const std::string etag = head.ETag.value_or("");
  auto copy = std::make_shared<CopyInParts>(
      pipeline, client, CopyTarget(head, target), source, etag, size,
      PartSizeFor(size, options.part_size),
      [etag, done = std::move(done)](const Result<storage::PutObjectOutput>& result) {
        done(result.ok() ? nullptr : CopyFailure(result.error(), etag));
      });
  copy->Start();
}

}  // namespace

storage::MultipartTarget CopyTarget(const storage::HeadObjectOutput& source,
                                    const ObjectName& target) {
  storage::MultipartTarget out;
  out.bucket = target.bucket;
  out.key = target.key;
  out.content_type = source.ContentType.value_or("");
  if (source.Metadata) {
    // Metadata names are compared without regard to case, so an entry spelled "Rerizad-Part-Size"
    // is left out too.
    for (const auto& [name, value] : *source.Metadata)
      if (::strcasecmp(name.c_str(), kPartSizeMeta) != 0) out.metadata.emplace_back(name, value);
  }
  // Pointers into `source`, read before this function returns. A header that is absent or empty is
  // skipped below, so the new object gets no blank headers.
  const std::pair<const char*, const storage::OptString*> headers[] = {
      {"Cache-Control", &source.CacheControl},
      {"Content-Disposition", &source.ContentDisposition},
      {"Content-Encoding", &source.ContentEncoding},
      {"Content-Language", &source.ContentLanguage},
      {"Expires", &source.Expires},
      {"x-amz-website-redirect-location", &source.WebsiteRedirectLocation},
  };
  for (const auto& [name, value] : headers)
    if (*value && !(*value)->empty()) out.headers.emplace_back(name, **value);
  return out;
}

void StartServerCopy(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                     std::optional<uint64_t> size, const ObjectName& target,
                     const TransferOptions& options, CopyDone done) {
  // A known small size saves the HeadObject request.
  if (size && !CopiesInParts(*size, options))
    return CopyWhole(client, source, target, std::move(done));
  storage::HeadObjectInput head;
  head.Bucket = source.bucket;
  head.Key = source.key;
  // The callback holds its own copies of the names and options, since the caller's references may
  // be gone when the reply comes. The pipeline and client are held as plain pointers and must
  // outlive it. It is mutable so that `done` can be moved on.
  client->StartHeadObject(
      head, {},
      [=, done = std::move(done)](const Result<storage::HeadObjectOutput>& reply) mutable {
        // A source that cannot be looked up goes to CopyObject, whose own
        // reply then says what is wrong.
        if (!reply.ok()) return CopyWhole(client, source, target, std::move(done));
        // The size in the reply replaces the listed one, so a source that has shrunk since the
        // listing may still go with one CopyObject.
        CopyFromHead(pipeline, client, source, *reply, target, options, std::move(done));
      });
}

}  // namespace rerizad
