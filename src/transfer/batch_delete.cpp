/*
 * Deletes a list of keys through multi-object requests sent one after another, and reports one
 * outcome per key in the order given. The work waits in a queue of index lists into the results.
 * Next takes the front entry and sends it, and the reply's handler stores the outcomes, or puts
 * two halves back, and calls Next again. When the queue is empty, the results go to the completion
 * handler.
 */
#include "transfer/batch_delete.h"

#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "storage/storage_error.h"
#include "storage/xml.h"
#include "transfer/again.h"

namespace rerizad {

namespace {

// The failure of a request as a whole, worth sending its keys again in
// smaller requests.
bool PassingFault(const Error& err) {
  // A failure that is not a StorageError leaves the status at 0, so the code alone has to decide.
  FailedAttempt attempt;
  attempt.code = storage::ErrorCode(err);
  if (const storage::StorageError* s = storage::AsStorageError(err)) attempt.status = s->status();
  return IsPassingFault(attempt);
}

// The object has no owner but the handlers of its requests: each holds a shared pointer, which
// keeps it alive until the last reply.
class BatchDelete : public std::enable_shared_from_this<BatchDelete> {
 public:
  BatchDelete(storage::Client* client, std::string bucket, std::vector<std::string> keys,
              BatchDeleteDone done)
      : client_(client), bucket_(std::move(bucket)), done_(std::move(done)) {
    // Sized once and never resized, so an index in a work entry names the same key throughout.
    removals_.resize(keys.size());
    std::vector<size_t> batch;
    for (size_t i = 0; i < keys.size(); ++i) {
      removals_[i].key = std::move(keys[i]);
      // A key that XML text cannot carry unchanged would name another object in the request body,
      // so it gets a request of its own.
      if (!storage::FitsXmlText(removals_[i].key)) {
        work_.push_back({{i}, true});
        continue;
      }
      batch.push_back(i);
      if (batch.size() == kMaxKeysPerDelete) work_.push_back({std::exchange(batch, {}), false});
    }
    if (!batch.empty()) work_.push_back({std::move(batch), false});
  }

  void Next() {
    if (work_.empty()) {
      // Moved to a local first, so the member no longer holds the handler while it runs.
      auto done = std::move(done_);
      return done(std::move(removals_), std::move(unasked_));
    }
    Work work = std::move(work_.front());
    work_.pop_front();
    if (work.single) return DeleteOne(work.indices.front());
    std::vector<std::string> keys;
    keys.reserve(work.indices.size());
    for (size_t i : work.indices) keys.push_back(removals_[i].key);
    auto self = shared_from_this();
    client_->StartDeleteObjects(
        bucket_, keys, {},
        [self, work = std::move(work), keys](const Result<storage::DeleteObjectsResult>& r) {
          self->Ended(work, keys, r);
        });
  }

 private:
  struct Work {
    std::vector<size_t> indices;  // into removals_
    bool single = false;          // with DeleteObject
  };

  void Ended(const Work& work, const std::vector<std::string>& keys,
             const Result<storage::DeleteObjectsResult>& r) {
    if (!r.ok()) {
      // A single key is not split further, so the halving ends. Five keys become the first two and
      // the last three; the second half is pushed first so that the first ends up in front.
      if (work.indices.size() > 1 && PassingFault(r.error())) {
        // Halves, the first one first, ahead of the rest.
        const auto mid = work.indices.begin() +
                         static_cast<std::ptrdiff_t>(work.indices.size() / 2);
        work_.push_front({std::vector<size_t>(mid, work.indices.end()), false});
        work_.push_front({std::vector<size_t>(work.indices.begin(), mid), false});
      } else {
        for (size_t i : work.indices) removals_[i].err = r.error();
      }
      return Next();
    }
    std::vector<KeyRemoval> matched = MatchDeleteReply(keys, *r, &unasked_);
    // The matched results have the order and length of keys, which was built from work.indices, so
    // position n is the same key in both.
    for (size_t n = 0; n < matched.size(); ++n) removals_[work.indices[n]] = std::move(matched[n]);
    Next();
  }

  void DeleteOne(size_t i) {
    storage::DeleteObjectInput del;
    del.Bucket = bucket_;
    del.Key = removals_[i].key;
    auto self = shared_from_this();
    client_->StartDeleteObject(del, {}, [self, i](const Result<storage::DeleteObjectOutput>& r) {
      if (r.ok()) {
        self->removals_[i].out = *r;
      } else {
        self->removals_[i].err = r.error();
      }
      self->Next();
    });
  }

  // Not owned; it has to outlive the whole batch.
  storage::Client* client_;
  std::string bucket_;
  BatchDeleteDone done_;
  std::vector<KeyRemoval> removals_;
  std::vector<std::string> unasked_;
  std::deque<Work> work_;
};

}  // namespace

std::vector<KeyRemoval> MatchDeleteReply(const std::vector<std::string>& keys,
                                         const storage::DeleteObjectsResult& reply,
                                         std::vector<std::string>* unasked) {
  std::vector<KeyRemoval> out(keys.size());
  std::map<std::string, size_t> where;
  for (size_t i = 0; i < keys.size(); ++i) {
    out[i].key = keys[i];
    // Each key starts as failed, so one that the reply leaves out is not taken for deleted.
    out[i].err = NewError("DeleteObjects: the reply does not name this key");
    where.emplace(keys[i], i);
  }
  for (const storage::DeletedKey& d : reply.deleted) {
    auto it = where.find(d.key);
    if (it == where.end()) {
      unasked->push_back(d.key);
      continue;
    }
    KeyRemoval& r = out[it->second];
    r.err = nullptr;
    r.out = storage::DeleteObjectOutput{};
    r.out.DeleteMarker = d.delete_marker;
    r.out.VersionId = d.version_id;
  }
  // Read after the deletions, so a key named in both lists ends as failed.
  for (const storage::KeyNotDeleted& e : reply.errors) {
    auto it = where.find(e.key);
    if (it == where.end()) {
      unasked->push_back(e.key);
      continue;
    }
    out[it->second].err = std::make_shared<storage::StorageError>(e.code, e.message);
  }
  return out;
}

size_t KeysPerDelete(int jobs) {
  // Up to 3 jobs give one request with the full key count; 8 or 9 jobs give 4 requests. The
  // division below rounds up, so those requests together can hold a full batch.
  const size_t requests = jobs > 3 ? static_cast<size_t>(jobs / 2) : 1;
  const size_t keys = (kMaxKeysPerDelete + requests - 1) / requests;
  return keys < kMinKeysPerSplitDelete ? kMinKeysPerSplitDelete : keys;
}

void StartBatchDelete(storage::Client* client, const std::string& bucket,
                      std::vector<std::string> keys, BatchDeleteDone done) {
  auto batch = std::make_shared<BatchDelete>(client, bucket, std::move(keys), std::move(done));
  // Called after construction because shared_from_this needs an owning pointer to exist. With no
  // keys, the completion handler runs right here, before this function returns.
  batch->Next();
}

}  // namespace rerizad
