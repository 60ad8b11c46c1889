// A file that replaces its destination only when complete: bytes go to a
// temporary file in the destination's folder, and Commit renames it over the
// destination. Dropped without Commit, the temporary file is removed and the
// destination is untouched. The temporary file is also removed when the run
// is stopped by SIGINT, SIGTERM or SIGHUP (util/signal_cleanup.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace rerizad {

class AtomicFile {
 public:
  // Creates the temporary file beside `path`. With `durable`, Commit flushes
  // the data to disk before the rename. When the temporary file cannot be
  // created, `create_errno` (if given) receives the system's error number.
  static Result<std::unique_ptr<AtomicFile>> Create(const std::string& path, bool durable = false,
                                                    int* create_errno = nullptr);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Error Write(const char* data, size_t n);
  // Writes at an offset of the temporary file, for pieces that arrive out of order.
  Error WriteAt(uint64_t offset, const char* data, size_t n);
  // Gives the file its final mode (an existing destination's mode, else 0666
  // less the umask) and renames it over the destination.
  Error Commit();

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  AtomicFile(std::string path, std::string temp_path, int fd, bool durable);
  void Discard();
  void Forget();

  std::string path_;
  std::string temp_path_;
  int fd_;
  bool durable_;
  bool committed_ = false;
  int cleanup_slot_ = -1;
};

// Where the chain of symbolic links that starts at `path` ends (a relative
// link text counts from the link's own folder): the last path, and whether
// something that is not a link exists there, with its status. `straight` is
// set, and the following stops, when the chain reaches a link of /proc
// (/proc/self/fd/1, which /dev/stdout leads to): such a link stands for an
// open descriptor and its text is no path to replace. A loop, an empty link
// text or a link that cannot be read is an error that names `path`.
struct LinkEnd {
  std::string path;
  bool exists = false;
  bool straight = false;
  struct stat st {};
};
Result<LinkEnd> FollowLinks(const std::string& path);

// Writes the whole of `data` to `path` through an AtomicFile (durable). When
// `path` is a symbolic link, or a chain of them, the file it ends at is
// replaced in that file's own folder and the links stay as they are. A link
// that leads to no file (dangling), a loop of links, or one that leads into
// /proc is refused, and nothing is written anywhere.
Error WriteFileAtomic(const std::string& path, const std::string& data);

// The template (for mkostemp) of the name of a temporary file for the file
// `base` in the folder `dir`: ".<base>.rerizad-XXXXXX". When that is longer
// than the folder's file system takes for a name (NAME_MAX), `base` is cut
// short (at a UTF-8 character's start) so that the name fits; the form, and
// so what tells a temporary file of ours, stays the same.
std::string TempName(const std::string& dir, const std::string& base);

// The process's file-creation mask, read without changing it for good.
unsigned CurrentUmask();

}  // namespace rerizad
