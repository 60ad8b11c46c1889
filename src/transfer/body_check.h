// The check of a downloaded object's bytes against its ETag. A whole
// object is checked when its ETag is the MD5 of its bytes, or the MD5 of its
// parts' MD5s ("...-N") and the size of its parts is known: from the entry
// that our multipart uploads record in the object's metadata, from the
// service (the size of part 1, asked for by the download), or because there
// is one part. Objects encrypted with SSE-KMS or SSE-C have ETags that are
// no MD5 of their bytes: never checked.
//
// The bytes are hashed in order. Bytes written into a file (at offsets, or
// in order) are read back from the file and hashed on the client's worker
// thread while the transfer goes on; bytes that go to standard output or a
// pipe are hashed as they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
  // The bytes from the start are written up to `end`: a step's worth of
  // them not hashed yet goes to the worker.
  Error WrittenUpTo(uint64_t end);
  // Hands every byte up to `end` not hashed yet to the worker now.
  Error HashUpTo(uint64_t end);
  // Runs `next` once every byte up to `end` is hashed.
  void WhenHashed(uint64_t end, std::function<void()> next);
  // Compares the bytes hashed with `etag`: a failure on a mismatch, or when
  // reading back failed; none when the object is not checked.
  Error Verify(const std::string& etag);

 private:
  enum class Mode { kNone, kWaitingForPartSize, kHashing };
  void Skip(std::string why);
  void HashInParts(uint64_t part_size);

  storage::Client* client_;
  std::string readback_path_;
  bool whole_object_;
  Mode mode_ = Mode::kNone;
  std::string unchecked_ = "no reply was read";
  std::optional<uint64_t> total_;
  int parts_ = 0;  // the count of parts the ETag names
  // Touched by the worker's jobs alone while any is queued.
  std::unique_ptr<storage::PartsMd5> md5_;
  uint64_t queued_ = 0;  // bytes from the start handed to the worker
  int jobs_ = 0;         // hashing jobs queued and not done
  Error failure_;
  std::function<void()> after_jobs_;  // runs when the last job is done
  UniqueFd readback_;
};

}  // namespace rerizad
