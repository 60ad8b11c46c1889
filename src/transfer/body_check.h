// The check of a downloaded object's bytes against its ETag. Only a whole
// object whose ETag is a plain MD5 can be checked; its bytes are hashed in
// order. Bytes written into a file (at offsets, or in order) are read back
// from the file and hashed on the client's worker thread while the transfer
// goes on; bytes that go to standard output or a pipe are hashed as they
// pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

  // Decides from a reply's headers, before its first byte, whether the
  // bytes are hashed at all: only for a plain-MD5 ETag.
  void Decide(const storage::Headers& headers);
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
  // reading back failed; none when the object cannot be checked.
  Error Verify(const std::string& etag);

 private:
  storage::Client* client_;
  std::string readback_path_;
  bool whole_object_;
  bool checks_ = false;  // the bytes are hashed for the ETag check
  // Touched by the worker's jobs alone while any is queued.
  storage::Md5 md5_;
  uint64_t queued_ = 0;  // bytes from the start handed to the worker
  int jobs_ = 0;         // hashing jobs queued and not done
  Error failure_;
  std::function<void()> after_jobs_;  // runs when the last job is done
  UniqueFd readback_;
};

}  // namespace rerizad
