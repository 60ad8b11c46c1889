// The check of a downloaded object's bytes against its ETag. A whole
// object is checked when its ETag is the MD5 of its bytes, or the MD5 of its
// parts' MD5s ("...-N") and the size of its parts is known: from the entry
// that our multipart uploads record in the object's metadata, from the
// service (the size of part 1, asked for by the download), or because there
// is one part. Objects encrypted with SSE-KMS or SSE-C have ETags that are
// no MD5 of their bytes: never checked.
//
// Bytes written into a file (at offsets, in any order) are read back from
// the file and hashed on the client's worker pool while the transfer goes
// on: in an object of several parts of a known size, each part on its own
// as soon as all its bytes are written, at once with the others, and the
// parts' digests combined in part order at the end; otherwise (one MD5 over
// the whole object) in byte order, one step after another, as the written
// prefix grows. Bytes that go to standard output or a pipe are hashed as
// they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/digest.h"
#include "util/error.h"
#include "util/fd.h"

namespace rerizad {

class BodyCheck : public std::enable_shared_from_this<BodyCheck> {
 public:
  // `readback_path` names the file the bytes are written to, to be read
  // back for hashing; "" when the bytes are hashed as they pass.
  // `whole_object` is false for a range the user asked for, never checked.
  BodyCheck(storage::Client* client, std::string readback_path, bool whole_object);

  bool reads_back() const { return !readback_path_.empty(); }

  // Decides from a reply's headers, before its first byte, whether and how
  // the bytes are hashed; `total` is the object's size when known.
  void Decide(const storage::Headers& headers, std::optional<uint64_t> total);
  // An object of parts whose part size only the service can tell: nothing
  // is hashed until SetPartSize.
  bool needs_part_size() const { return mode_ == Mode::kWaitingForPartSize; }
  // The size of part 1 as the service told it, with the count of parts it
  // gave (0 when it gave none).
  void SetPartSize(uint64_t part_size, int parts);
  // Why the bytes are not checked: "" when they are.
  const std::string& unchecked() const { return unchecked_; }

  // Bytes that passed in order, not read back: hashed at once when checked.
  void Passed(const char* data, size_t n);
  // The `length` bytes from `first` are written to the file: the parts
  // they complete, or a step's worth of the written prefix, go to the pool.
  Error Written(uint64_t first, uint64_t length);
  // Runs `next` once every byte up to `end` (the object's size) is hashed.
  void WhenHashed(uint64_t end, std::function<void()> next);
  // Compares the bytes hashed with `etag`: a failure on a mismatch, or when
  // reading back failed; none when the object is not checked.
  Error Verify(const std::string& etag);

 private:
  enum class Mode { kNone, kWaitingForPartSize, kHashing };
  void Skip(std::string why);
  void HashInParts(uint64_t part_size);
  // Each part apart, at once, rather than the whole in byte order.
  bool parts_apart() const { return apart_; }
  // Whether the bytes from `first` to `end` are all written.
  bool AllWritten(uint64_t first, uint64_t end) const;
  // The end of the bytes written from the first one on.
  uint64_t WrittenPrefix() const;
  // Hands the parts that are written whole and not hashed yet to the pool,
  // those that end by `end` at the latest when it is given.
  Error HashWrittenParts(std::optional<uint64_t> end);
  // Hands the written prefix up to `end` not hashed yet to the pool's lane.
  Error HashPrefixUpTo(uint64_t end);
  Error OpenReadback();
  void JobDone(const Error& failure);

  storage::Client* client_;
  std::string readback_path_;
  bool whole_object_;
  Mode mode_ = Mode::kNone;
  std::string unchecked_ = "no reply was read";
  std::optional<uint64_t> total_;
  int parts_ = 0;  // the count of parts the ETag names
  // Touched by the pool's jobs alone while any is queued: in byte order,
  // by the jobs of one lane, one after another.
  std::unique_ptr<storage::PartsMd5> md5_;
  storage::Lane lane_ = storage::kAnyLane;
  uint64_t queued_ = 0;  // bytes from the start handed to the lane
  // The parts hashed apart: their size, and each part's raw MD5 once done.
  bool apart_ = false;
  uint64_t part_size_ = 0;
  std::vector<std::string> part_digests_;
  std::vector<bool> part_queued_;
  std::map<uint64_t, uint64_t> written_;  // first -> end of the spans written, merged
  int jobs_ = 0;                          // hashing jobs queued and not done
  Error failure_;
  std::function<void()> after_jobs_;  // runs when the last job is done
  UniqueFd readback_;
};

}  // namespace rerizad
