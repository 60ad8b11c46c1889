#include "transfer/multipart.h"

#include <chrono>
#include <utility>

#include "storage/digest.h"
#include "storage/storage_error.h"
#include "transfer/again.h"
#include "transfer/meter.h"
#include "transfer/options.h"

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

// The facts of a failed request for DecideAgain.
FailedAttempt FactsOf(const Error& err, int tries) {
  FailedAttempt attempt;
  attempt.code = storage::ErrorCode(err);
  if (const storage::StorageError* s = storage::AsStorageError(err)) attempt.status = s->status();
  attempt.tries_without_progress = tries;
  return attempt;
}

bool SameEtag(const std::string& a, const std::string& b) {
  const std::string text = storage::EtagText(a);
  return !text.empty() && text == storage::EtagText(b);
}

// The service's Initiated times count whole seconds; the window of a lost
// Create is widened by this much on each side.
constexpr int64_t kInitiatedSlackSeconds = 2;

}  // namespace

MultipartSession::MultipartSession(Pipeline* pipeline, storage::Client* client,
                                   storage::MultipartTarget target, UploadDone done)
    : client_(client), target_(std::move(target)), slots_(pipeline), done_(std::move(done)) {}

bool MultipartSession::Stopping() {
  if (!failure_ && slots_.run_stopped()) failure_ = Pipeline::Cancelled();
  return failure_ != nullptr;
}

void MultipartSession::Create(uint64_t part_size) {
  if (part_size > 0) target_.metadata.emplace_back(kPartSizeMeta, std::to_string(part_size));
  // Stopped by a signal from here on, the run aborts the upload first; a
  // Create on its way may open one, so its reply is awaited. The handler
  // holds the session weakly: another session's abort runs the loop first,
  // and this session may end and go meanwhile (its guard with it).
  std::weak_ptr<MultipartSession> weak = shared_from_this();
  guard_ = std::make_unique<DeferredSignals>([weak] {
    auto session = weak.lock();
    if (!session) return;
    session->interrupted_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session->creating_ && std::chrono::steady_clock::now() < deadline)
      session->client_->RunOnce(100);
    if (!session->upload_id_.empty())
      AbortBeforeExit(session->client_, session->target_, session->upload_id_);
  });
  SendCreate();
}

// A Create is never sent twice by the client on its own: a lost reply may
// have opened an upload, which only this session can look for.
void MultipartSession::SendCreate() {
  storage::CallOptions opt;
  opt.max_retries = 0;
  if (lost_creates_ == 0) first_create_sent_ = std::chrono::steady_clock::now();
  creating_ = true;
  auto self = shared_from_this();
  client_->StartCreateMultipartUpload(target_, std::move(opt), [self](Result<std::string> id) {
    self->CreateEnded(std::move(id));
  });
}

void MultipartSession::CreateEnded(Result<std::string> id) {
  creating_ = false;
  if (interrupted_) {
    // The signal's handler aborts what this Create opened, and ends the run.
    if (id.ok()) upload_id_ = *id;
    return;
  }
  if (id.ok()) return Created(*id);
  const FailedAttempt facts = FactsOf(id.error(), create_tries_);
  if (facts.code == "RequestError") ++lost_creates_;
  const Again next = DecideAgain(facts);
  if (!next.again || Stopping()) {
    // Created nothing this run knows of: what a lost reply may have opened
    // cannot be told from others' uploads without an upload of our own.
    return End(failure_ ? failure_ : id.error());
  }
  create_tries_ = next.tries_without_progress;
  auto self = shared_from_this();
  client_->After(next.delay_ms, [self] {
    if (!self->interrupted_) self->SendCreate();
  });
}

void MultipartSession::Created(const std::string& id) {
  upload_id_ = id;
  if (lost_creates_ > 0) SweepLostCreates();
  SendParts();
}

// After a Create whose reply was lost, the service may hold an upload that
// this run opened and never heard of. It is one of this key's uploads that
// the same initiator as our own upload opened between the moment the first
// lost Create went out and the listing, in the service's own clock (the
// listing's Date less the time since then). Those are aborted; the upload in
// use and any other are left alone.
void MultipartSession::SweepLostCreates() {
  const auto since = std::chrono::steady_clock::now() - first_create_sent_;
  const int64_t since_seconds = std::chrono::ceil<std::chrono::seconds>(since).count();
  auto self = shared_from_this();
  client_->StartListMultipartUploads(
      target_.bucket, target_.key,
      [self, since_seconds](const Result<storage::UploadsInProgress>& page) {
        if (!page.ok() || !page->server_time) return;
        std::string initiator;
        for (const auto& upload : page->uploads)
          if (upload.upload_id == self->upload_id_) initiator = upload.initiator_id;
        const int64_t from = *page->server_time - since_seconds - kInitiatedSlackSeconds;
        const int64_t to = *page->server_time + kInitiatedSlackSeconds;
        for (const auto& upload : page->uploads) {
          if (upload.key != self->target_.key || upload.upload_id == self->upload_id_) continue;
          if (upload.initiator_id != initiator || !upload.initiated) continue;
          if (*upload.initiated < from || *upload.initiated > to) continue;
          self->client_->StartAbortMultipartUpload(self->target_, upload.upload_id,
                                                   [](const Result<bool>&) {});
        }
      });
}

void MultipartSession::SendPart(size_t index, const std::shared_ptr<storage::BodySource>& body) {
  auto request = std::make_shared<PartRequest>();
  const int number = static_cast<int>(index) + 1;
  request->send = [number, body](const MultipartSession& session,
                                 storage::Client::Done<std::string> done) {
    session.client_->StartUploadPart(session.target_, session.upload_id_, number, body.get(),
                                     MeteredCall(), std::move(done));
  };
  request->rewind = [body] { return body->Rewind(); };
  SendPartWith(index, request);
}

void MultipartSession::SendCopyPart(size_t index, const storage::CopyPartSource& source) {
  auto request = std::make_shared<PartRequest>();
  const int number = static_cast<int>(index) + 1;
  request->send = [number, source](const MultipartSession& session,
                                   storage::Client::Done<std::string> done) {
    session.client_->StartUploadPartCopy(session.target_, session.upload_id_, number, source, {},
                                         std::move(done));
  };
  SendPartWith(index, request);
}

void MultipartSession::SendPartWith(size_t index, const std::shared_ptr<PartRequest>& request) {
  if (etags_.size() <= index) etags_.resize(index + 1);
  SendPartAttempt(index, request, 0);
}

void MultipartSession::SendPartAttempt(size_t index, const std::shared_ptr<PartRequest>& request,
                                       int tries) {
  auto self = shared_from_this();
  request->send(*this, [self, index, request, tries](Result<std::string> etag) {
    self->PartEnded(index, request, tries, std::move(etag));
  });
}

void MultipartSession::PartEnded(size_t index, const std::shared_ptr<PartRequest>& request,
                                 int tries, Result<std::string> etag) {
  if (!etag.ok() && !failure_ && !interrupted_) {
    // A part is the same request each time: sent again after a pause while
    // the bound allows, its slot held meanwhile.
    const Again next = DecideAgain(FactsOf(etag.error(), tries));
    if (next.again && !Stopping()) {
      if (Error err = request->rewind ? request->rewind() : nullptr) {
        etag = err;
      } else {
        auto self = shared_from_this();
        client_->After(next.delay_ms, [self, index, request, tries = next.tries_without_progress] {
          if (self->Stopping() || self->interrupted_) {
            return self->PartEnded(index, request, kMaxTriesWithoutProgress,
                                   self->failure_ ? self->failure_ : Pipeline::Cancelled());
          }
          self->SendPartAttempt(index, request, tries);
        });
        return;
      }
    }
  }
  slots_.Release();
  if (!etag.ok()) {
    if (!failure_) failure_ = etag.error();
  } else {
    etags_[index] = *etag;
  }
  Stopping();
  if (!interrupted_) SendParts();
}

void MultipartSession::CompleteOrAbort(bool all_sent) {
  if (slots_.in_flight() > 0) return;
  const bool stopping = Stopping();
  if (!stopping && !all_sent) return;
  // A source that changed under the parts explains a part refused for its
  // digest too; a run given up for another step's failure stays so.
  if (failure_ != Pipeline::Cancelled()) {
    if (Error fault = SourceFault()) failure_ = fault;
  }
  if (failure_) return Abort();
  Complete();
}

void MultipartSession::Complete() {
  auto self = shared_from_this();
  client_->StartCompleteMultipartUpload(
      target_, upload_id_, etags_, [self](Result<std::string> etag) {
        if (!etag.ok()) return self->CompleteFailed(etag.error());
        storage::PutObjectOutput out;
        out.ETag = etag->empty() ? storage::MultipartEtag(self->etags_) : *etag;
        self->End(std::move(out));
      });
}

// A Complete whose reply was lost may have stored the object: a retry then
// finds no upload (NoSuchUpload), or the link stays down. The object's ETag
// tells: the one the parts give means it is ours and whole.
void MultipartSession::CompleteFailed(const Error& err) {
  const std::string code = storage::ErrorCode(err);
  const std::string expected = storage::MultipartEtag(etags_);
  if ((code != "NoSuchUpload" && code != "RequestError") || expected.empty()) {
    failure_ = err;
    return Abort();
  }
  storage::HeadObjectInput head;
  head.Bucket = target_.bucket;
  head.Key = target_.key;
  auto self = shared_from_this();
  client_->StartHeadObject(
      head, {}, [self, err, expected, code](const Result<storage::HeadObjectOutput>& object) {
        if (object.ok() && object->ETag && SameEtag(*object->ETag, expected)) {
          storage::PutObjectOutput out;
          out.ETag = *object->ETag;
          return self->End(std::move(out));
        }
        self->failure_ = err;
        if (code == "NoSuchUpload") return self->End(err);
        self->Abort();
      });
}

void MultipartSession::Abort() { SendAbort(0); }

void MultipartSession::SendAbort(int tries) {
  auto self = shared_from_this();
  client_->StartAbortMultipartUpload(
      target_, upload_id_,
      [self, tries](const Result<bool>& aborted) { self->AbortEnded(tries, aborted); });
}

void MultipartSession::AbortEnded(int tries, const Result<bool>& aborted) {
  // An upload the service no longer knows has nothing left to drop.
  if (aborted.ok() || storage::ErrorCode(aborted.error()) == "NoSuchUpload") return End(failure_);
  // Stopped by a signal meanwhile, the signal's handler aborts it.
  if (interrupted_) return;
  const Again next = DecideAgain(FactsOf(aborted.error(), tries));
  if (next.again) {
    auto self = shared_from_this();
    client_->After(next.delay_ms, [self, tries = next.tries_without_progress] {
      if (!self->interrupted_) self->SendAbort(tries);
    });
    return;
  }
  // The engine has no console of its own: the text goes with the upload's
  // failure, which the command's line for this object shows. An upload the
  // run gave up because another step failed is named all the same.
  const std::string named = "the upload " + upload_id_ + " of vuro://" + target_.bucket + "/" +
                            target_.key + " could not be aborted: " + ErrorText(aborted.error()) +
                            "; its parts stay stored until it is aborted";
  const bool given_up = failure_ == nullptr || failure_ == Pipeline::Cancelled();
  End(NewError(given_up ? named : ErrorText(failure_) + "; " + named));
}

void MultipartSession::End(Result<storage::PutObjectOutput> result) {
  guard_.reset();
  UploadDone done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(result));
}

}  // namespace rerizad
