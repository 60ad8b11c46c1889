// What every multipart upload does around its parts: create it, hold the
// parts' ETags, complete it, or abort it on a failure or when a signal stops
// the run, and hand the outcome over once. The parts hold request slots of
// the pipeline (transfer/slots.h). A subclass sends the parts.
//
// Requests that go wrong on the way are taken up again where that is safe:
// a part is sent again (after a pause, up to the bound of transfer/again.h);
// a Create whose reply was lost is sent again and the upload it may have
// opened is found and aborted; a Complete whose reply was lost is settled by
// the object's ETag.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Asked once no part is in flight, before the upload is completed or
  // aborted: why the parts sent may not be the source's bytes of one moment
  // (a file that changed meanwhile), else null. That failure is the
  // upload's, which is then aborted.
  virtual Error SourceFault() { return nullptr; }

  // Creates the upload, its parts `part_size` bytes each but the last
  // (recorded in the object's metadata), then calls SendParts.
  void Create(uint64_t part_size);
  // Sends part `index` (0-based) with `body`, which lives until its reply,
  // in a slot reserved with slots_.TryReserve().
  void SendPart(size_t index, const std::shared_ptr<storage::BodySource>& body);
  // Makes part `index` on the service's side from a range of another
  // object, in a slot reserved with slots_.TryReserve().
  void SendCopyPart(size_t index, const storage::CopyPartSource& source);
  // With nothing in flight: aborts after a failure, or completes once
  // `all_sent` and the source holds (SourceFault). A run that has failed
  // elsewhere sends no more parts: the upload is aborted.
  void CompleteOrAbort(bool all_sent);
  void End(Result<storage::PutObjectOutput> result);
  // No further part may start: this upload or the run has failed.
  bool Stopping();

  storage::Client* client_;
  storage::MultipartTarget target_;
  PartSlots slots_;
  Error failure_;

 private:
  void SendCreate();
  void CreateEnded(Result<std::string> id);
  void Created(const std::string& id);
  void SweepLostCreates();
  // One part's request: sends it once (again after a passing fault, its
  // body rewound first when it has one).
  struct PartRequest {
    std::function<void(const MultipartSession&, storage::Client::Done<std::string>)> send;
    std::function<Error()> rewind;  // nullptr: nothing to rewind
  };
  void SendPartWith(size_t index, const std::shared_ptr<PartRequest>& request);
  void SendPartAttempt(size_t index, const std::shared_ptr<PartRequest>& request, int tries);
  void PartEnded(size_t index, const std::shared_ptr<PartRequest>& request, int tries,
                 Result<std::string> etag);
  void Complete();
  void CompleteFailed(const Error& err);
  // Drops the parts sent so far; the upload's own failure is what is
  // reported. An abort that fails is sent again as a part is; one that still
  // fails adds to that failure the upload's bucket, key and id, so that the
  // user can remove the upload whose parts stay stored.
  void Abort();
  void SendAbort(int tries);
  void AbortEnded(int tries, const Result<bool>& aborted);

  std::string upload_id_;
  std::vector<std::string> etags_;
  bool interrupted_ = false;
  bool creating_ = false;  // a Create is on its way
  UploadDone done_;
  std::unique_ptr<DeferredSignals> guard_;
  int create_tries_ = 0;  // Creates in a row that failed with nothing learnt
  int lost_creates_ = 0;  // Creates whose reply never came
  std::chrono::steady_clock::time_point first_create_sent_;
};

}  // namespace rerizad
