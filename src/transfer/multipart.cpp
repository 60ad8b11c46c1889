#include "transfer/multipart.h"

#include <chrono>
#include <utility>

#include "storage/digest.h"
#include "transfer/meter.h"

namespace rerizad {

namespace {

// Aborts the upload `upload_id` at once and waits for the reply (at most a
// few seconds): the run is being stopped by a signal.
void AbortBeforeExit(storage::Client* client, const storage::MultipartTarget& target,
                     const std::string& upload_id) {
  auto finished = std::make_shared<bool>(false);
  client->StartAbortMultipartUpload(target, upload_id,
                                    [finished](const Result<bool>&) { *finished = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*finished && std::chrono::steady_clock::now() < deadline) client->RunOnce(100);
}

}  // namespace

MultipartSession::MultipartSession(Pipeline* pipeline, storage::Client* client,
                                   storage::MultipartTarget target, UploadDone done)
    : client_(client), target_(std::move(target)), slots_(pipeline), done_(std::move(done)) {}

void MultipartSession::Create() {
  auto self = shared_from_this();
  client_->StartCreateMultipartUpload(target_, [self](Result<std::string> id) {
    if (!id.ok()) return self->End(id.error());
    self->upload_id_ = *id;
    // Stopped by a signal from here on, the run aborts the upload first. The
    // handler holds the session weakly: another session's abort runs the
    // loop first, and this session may end and go meanwhile (its guard with
    // it).
    std::weak_ptr<MultipartSession> weak = self;
    self->guard_ = std::make_unique<DeferredSignals>([weak] {
      auto session = weak.lock();
      if (!session) return;
      session->interrupted_ = true;
      AbortBeforeExit(session->client_, session->target_, session->upload_id_);
    });
    self->SendParts();
  });
}

void MultipartSession::SendPart(size_t index, const std::shared_ptr<storage::BodySource>& body) {
  if (etags_.size() <= index) etags_.resize(index + 1);
  auto self = shared_from_this();
  client_->StartUploadPart(
      target_, upload_id_, static_cast<int>(index) + 1, body.get(), MeteredCall(),
      [self, index, body](Result<std::string> etag) { self->PartEnded(index, std::move(etag)); });
}

void MultipartSession::PartEnded(size_t index, Result<std::string> etag) {
  slots_.Release();
  if (!etag.ok()) {
    if (!failure_) failure_ = etag.error();
  } else {
    etags_[index] = *etag;
  }
  if (!interrupted_) SendParts();
}

void MultipartSession::CompleteOrAbort(bool all_sent) {
  if (slots_.in_flight() > 0) return;
  if (failure_) return Abort();
  if (all_sent) Complete();
}

void MultipartSession::Complete() {
  auto self = shared_from_this();
  client_->StartCompleteMultipartUpload(
      target_, upload_id_, etags_, [self](Result<std::string> etag) {
        if (!etag.ok()) {
          self->failure_ = etag.error();
          return self->Abort();
        }
        storage::PutObjectOutput out;
        out.ETag = etag->empty() ? storage::MultipartEtag(self->etags_) : *etag;
        self->End(std::move(out));
      });
}

void MultipartSession::Abort() {
  auto self = shared_from_this();
  client_->StartAbortMultipartUpload(target_, upload_id_,
                                     [self](const Result<bool>&) { self->End(self->failure_); });
}

void MultipartSession::End(Result<storage::PutObjectOutput> result) {
  guard_.reset();
  UploadDone done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(result));
}

}  // namespace rerizad
