// A file that replaces its destination only when complete: bytes go to a
// temporary file in the destination's folder, and Commit renames it over the
// destination. Dropped without Commit, the temporary file is removed and the
// destination is untouched. The temporary file is also removed when the run
// is stopped by SIGINT, SIGTERM or SIGHUP (util/signal_cleanup.h).
#pragma once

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

// Writes the whole of `data` to `path` through an AtomicFile (durable).
Error WriteFileAtomic(const std::string& path, const std::string& data);

// The process's file-creation mask, read without changing it for good.
unsigned CurrentUmask();

}  // namespace rerizad
