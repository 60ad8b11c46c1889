#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/path.h"
#include "util/signal_cleanup.h"

namespace rerizad {

unsigned CurrentUmask() {
  mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

AtomicFile::AtomicFile(std::string path, std::string temp_path, int fd, bool durable)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd), durable_(durable) {}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& path, bool durable,
                                                       int* create_errno) {
  std::string dir = ".";
  std::string base = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::string tmpl = (dir == "/" ? std::string("/") : dir + "/") + "." + base + ".rerizad-XXXXXX";
  std::string buf = tmpl;
  // No signal between making the file and registering it for removal.
  CleanupSignalsBlocked blocked;
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (create_errno != nullptr) *create_errno = e;
    return NewSystemError("open", path, e);
  }
  std::unique_ptr<AtomicFile> file(new AtomicFile(path, buf, fd, durable));
  file->cleanup_slot_ = RegisterCleanupPath(buf);
  return file;
}

AtomicFile::~AtomicFile() {
  if (!committed_) Discard();
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  Forget();
}

// The temporary file is gone or renamed: a signal has nothing to remove.
void AtomicFile::Forget() {
  UnregisterCleanupPath(cleanup_slot_);
  cleanup_slot_ = -1;
}

Error AtomicFile::Write(const char* data, size_t n) { return WriteAllFd(fd_, data, n, path_); }

Error AtomicFile::WriteAt(uint64_t offset, const char* data, size_t n) {
  return WriteAllFdAt(fd_, offset, data, n, path_);
}

Error AtomicFile::Commit() {
  struct stat st;
  mode_t mode = 0666 & ~static_cast<mode_t>(CurrentUmask());
  if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (::fchmod(fd_, mode) != 0) return NewSystemError("chmod", path_, errno);
  if (durable_ && ::fsync(fd_) != 0) return NewSystemError("sync", path_, errno);
  if (::close(fd_) != 0) {
    fd_ = -1;
    return NewSystemError("close", path_, errno);
  }
  fd_ = -1;
  CleanupSignalsBlocked blocked;
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0)
    return NewSystemError("rename", path_, errno);
  committed_ = true;
  Forget();
  return nullptr;
}

Error WriteFileAtomic(const std::string& path, const std::string& data) {
  auto file = AtomicFile::Create(path, /*durable=*/true);
  if (!file) return file.error();
  if (Error err = (*file)->Write(data.data(), data.size())) return err;
  return (*file)->Commit();
}

}  // namespace rerizad
