// The destination of a download or a local copy, opened the way a shell's
// ">" would open it, but replaced whole wherever that can be done:
//
// - A regular file, or a name not taken yet, is written to a temporary file
//   in its folder and renamed over it on Commit (AtomicFile).
// - A symbolic link is followed, through chains of links too (a relative
//   link text counts from the link's own folder). The file it ends at is
//   replaced in that file's folder, and the link stays. A dangling link
//   creates the file it names.
// - Anything else that is not a folder (a pipe, a terminal, a device, or a
//   descriptor link of /proc such as /dev/stdout) is opened for writing and
//   written straight through: no temporary file, no rename.
// - A regular file whose folder takes no temporary file (a read-only folder)
//   but that may itself be written is rewritten in place, and only on
//   Commit: the bytes are staged in a temporary file in $TMPDIR (else /tmp),
//   where the transfer writes and checks them, and Commit copies them over
//   the file and flushes it to disk. A transfer that fails or is dropped
//   leaves the file as it was, and so does a Commit whose bytes do not fit:
//   the room for all of them is taken before the first byte is copied.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "util/atomic_file.h"
#include "util/error.h"

namespace rerizad {

class OutputFile {
 public:
  enum class Kind { kReplace, kInPlace, kStraight };

  // Opens the destination `path`. The faults of opening it for writing are
  // found here, before any byte moves, and named with `path` as given: a
  // folder in its place, no permission, a missing parent folder.
  static Result<std::unique_ptr<OutputFile>> Open(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Error Write(const char* data, size_t n);
  // Whether pieces may be written at offsets (not for pipes and devices).
  bool CanWriteAt() const { return kind_ != Kind::kStraight; }
  // Writes at an offset; only where CanWriteAt.
  Error WriteAt(uint64_t offset, const char* data, size_t n);
  // Puts the bytes in place: renames the temporary file over the target,
  // copies the staged bytes over a file rewritten in place, or closes the
  // file written straight through. Dropped without Commit, a replacement or
  // an in-place rewrite leaves the target as it was.
  Error Commit();

  Kind kind() const { return kind_; }
  // The file that receives the bytes: `path` with its links resolved (for a
  // straight-through write, `path` itself).
  const std::string& target() const { return target_; }
  // The file the bytes are written to before Commit (the temporary file of
  // a replacement, the staging file of an in-place rewrite), for reading
  // back what was written; "" for a straight-through write.
  std::string written_path() const;
  // Whether `st`, the status of some open file, is the very file that this
  // destination writes or replaces.
  bool IsSameFile(const struct stat& st) const;

 private:
  OutputFile(Kind kind, std::string target) : kind_(kind), target_(std::move(target)) {}
  // Opens `path` for writing straight through (Kind::kStraight).
  static Result<std::unique_ptr<OutputFile>> OpenStraight(const std::string& path);
  // Opens `path`, whose links end at `end`, to be replaced whole or, in a
  // folder that takes no temporary file, rewritten in place on Commit.
  static Result<std::unique_ptr<OutputFile>> OpenReplacing(const std::string& path,
                                                           const LinkEnd& end);
  // Writes to the open descriptor `fd`, and knows the file by it.
  void TakeFd(int fd);
  // Knows the destination as the file of status `st` (IsSameFile).
  void KeepIdentity(const struct stat& st);
  // Makes the staging file of an in-place rewrite.
  Error Stage();
  // Takes the room for `size` bytes in the target before any of its bytes
  // change. Where they do not fit (a full disk, a quota) the target is left
  // as it was, and the error names it and the cause. Where the file system
  // reserves no room, its free space is checked instead.
  Error ReserveRoom(uint64_t size);
  // Copies the staging file over the target from its first byte (once the
  // room for all of it is taken), cuts the target to that length and
  // flushes it.
  Error CopyStagedIn();

  Kind kind_;
  std::string target_;
  std::unique_ptr<AtomicFile> atomic_;  // kReplace
  int fd_ = -1;                         // kInPlace (the target), kStraight
  int staged_fd_ = -1;                  // kInPlace
  std::string staged_path_;             // kInPlace
  int staged_slot_ = -1;                // its signal cleanup slot
  bool has_identity_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace rerizad
