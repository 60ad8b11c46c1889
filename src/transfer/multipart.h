// What every multipart upload does around its parts: create it, hold the
// parts' ETags, complete it, or abort it on a failure or when a signal stops
// the run, and hand the outcome over once. The parts hold request slots of
// the pipeline (transfer/slots.h). A subclass sends the parts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "storage/body.h"
#include "storage/client.h"
#include "transfer/pipeline.h"
#include "transfer/slots.h"
#include "transfer/upload.h"
#include "util/error.h"
#include "util/signal_cleanup.h"

namespace rerizad {

class MultipartSession : public std::enable_shared_from_this<MultipartSession> {
 public:
  virtual ~MultipartSession() = default;

 protected:
  MultipartSession(Pipeline* pipeline, storage::Client* client, storage::MultipartTarget target,
                   UploadDone done);

  // Sends the parts that may start now and, once none is in flight any more,
  // calls CompleteOrAbort.
  virtual void SendParts() = 0;

  // Creates the upload, then calls SendParts.
  void Create();
  // Sends part `index` (0-based) with `body`, which lives until its reply,
  // in a slot reserved with slots_.TryReserve().
  void SendPart(size_t index, const std::shared_ptr<storage::BodySource>& body);
  // With nothing in flight: aborts after a failure, or completes once
  // `all_sent`.
  void CompleteOrAbort(bool all_sent);
  void End(Result<storage::PutObjectOutput> result);

  storage::Client* client_;
  storage::MultipartTarget target_;
  PartSlots slots_;
  Error failure_;

 private:
  void PartEnded(size_t index, Result<std::string> etag);
  void Complete();
  // Drops the parts sent so far; the upload's own failure is what is
  // reported, whatever the abort gives.
  void Abort();

  std::string upload_id_;
  std::vector<std::string> etags_;
  bool interrupted_ = false;
  UploadDone done_;
  std::unique_ptr<DeferredSignals> guard_;
};

}  // namespace rerizad
