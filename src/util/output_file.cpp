#include "util/output_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "util/fd.h"
#include "util/signal_cleanup.h"

namespace rerizad {

Result<std::unique_ptr<OutputFile>> OutputFile::Open(const std::string& path) {
  struct stat st;
  bool straight = false;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return NewSystemError("open", path, EISDIR);
    straight = !S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    return NewSystemError("open", path, errno);
  }
  if (straight) return OpenStraight(path);

  auto followed = FollowLinks(path);
  if (!followed) return followed.error();
  if (followed->straight) return OpenStraight(path);
  return OpenReplacing(path, *followed);
}

Result<std::unique_ptr<OutputFile>> OutputFile::OpenStraight(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NewSystemError("open", path, errno);
  std::unique_ptr<OutputFile> out(new OutputFile(Kind::kStraight, path));
  out->TakeFd(fd);
  return out;
}

Result<std::unique_ptr<OutputFile>> OutputFile::OpenReplacing(const std::string& path,
                                                              const LinkEnd& end) {
  if (end.exists) {
    if (S_ISDIR(end.st.st_mode)) return NewSystemError("open", path, EISDIR);
    if (::access(end.path.c_str(), W_OK) != 0) return NewSystemError("open", path, errno);
  }
  int create_errno = 0;
  auto atomic = AtomicFile::Create(end.path, /*durable=*/false, &create_errno);
  if (atomic) {
    std::unique_ptr<OutputFile> out(new OutputFile(Kind::kReplace, end.path));
    out->atomic_ = std::move(*atomic);
    if (end.exists) out->KeepIdentity(end.st);
    return out;
  }
  if (!end.exists) return NewSystemError("open", path, create_errno);

  // The folder takes no temporary file; the file itself may be written. It
  // is opened now, so that its faults show before any byte moves, and left
  // untouched until Commit; the bytes are staged elsewhere. The folder being
  // read-only, no other file can be put under this name meanwhile.
  int fd = ::open(end.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NewSystemError("open", path, errno);
  std::unique_ptr<OutputFile> out(new OutputFile(Kind::kInPlace, end.path));
  out->TakeFd(fd);
  if (Error err = out->Stage()) return err;
  return out;
}

void OutputFile::TakeFd(int fd) {
  fd_ = fd;
  struct stat opened;
  if (::fstat(fd, &opened) == 0) KeepIdentity(opened);
}

void OutputFile::KeepIdentity(const struct stat& st) {
  has_identity_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

Error OutputFile::Stage() {
  const char* env = std::getenv("TMPDIR");
  std::string name = env != nullptr && env[0] == '/' ? std::string(env) : std::string("/tmp");
  if (name.back() != '/') name += '/';
  name += "rerizad-staged-XXXXXX";
  // No signal between making the file and registering it for removal.
  CleanupSignalsBlocked blocked;
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return NewSystemError("open", name, errno);
  staged_fd_ = fd;
  staged_path_ = name;
  staged_slot_ = RegisterCleanupPath(name);
  return nullptr;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (staged_fd_ >= 0) ::close(staged_fd_);
  if (!staged_path_.empty()) ::unlink(staged_path_.c_str());
  UnregisterCleanupPath(staged_slot_);
}

Error OutputFile::Write(const char* data, size_t n) {
  if (atomic_) return atomic_->Write(data, n);
  if (kind_ == Kind::kInPlace) return WriteAllFd(staged_fd_, data, n, staged_path_);
  if (fd_ < 0) return NewSystemError("write", target_, EBADF);
  return WriteAllFd(fd_, data, n, target_);
}

std::string OutputFile::written_path() const {
  if (atomic_) return atomic_->temp_path();
  if (kind_ == Kind::kInPlace) return staged_path_;
  return std::string();
}

Error OutputFile::WriteAt(uint64_t offset, const char* data, size_t n) {
  if (atomic_) return atomic_->WriteAt(offset, data, n);
  if (kind_ != Kind::kInPlace) return NewSystemError("write", target_, EBADF);
  return WriteAllFdAt(staged_fd_, offset, data, n, staged_path_);
}

Error OutputFile::ReserveRoom(uint64_t size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return NewSystemError("stat", target_, errno);
  auto no_room = [&](int errnum) {
    return NewError("write " + target_ + ": " + SystemErrorText(errnum) + " (the new " +
                    std::to_string(size) + " bytes do not fit; the file is left as it was)");
  };
  if (size == 0) return nullptr;
  // The blocks are taken without changing the file's size, so that a
  // reservation that fails half way leaves no trace in the file's length or
  // bytes. (posix_fallocate would not do: where the file system cannot
  // reserve, the C library writes zeros past the end instead.)
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return nullptr;
  const int e = errno;
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) {
    // Give back what was taken past the end before the failure (cutting a
    // file to its own length frees such blocks), and the times it had.
    if (::ftruncate(fd_, st.st_size) == 0) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(fd_, times);
    }
    return no_room(e);
  }
  if (e != EOPNOTSUPP && e != ENOSYS && e != EINVAL) return NewSystemError("write", target_, e);

  // The file system reserves no blocks: its free space is checked instead.
  // This misses a quota and space taken by others meanwhile, but refuses the
  // plain case of a disk too full for the new bytes. A file system that
  // tells no size (f_blocks 0) is not checked.
  struct statvfs vfs;
  if (::fstatvfs(fd_, &vfs) != 0 || vfs.f_blocks == 0 || vfs.f_frsize == 0) return nullptr;
  const uint64_t unit = vfs.f_frsize;
  const uint64_t wanted = (size + unit - 1) / unit * unit;
  const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (wanted > held && wanted - held > free_bytes) return no_room(ENOSPC);
  return nullptr;
}

Error OutputFile::CopyStagedIn() {
  // Written over from the first byte and cut to length afterwards, so that
  // the blocks of the old bytes are reused: as many new bytes as there were
  // old ones need no free space. The room for the whole is taken first, so
  // that no byte of the file changes unless all of the new ones fit. A stop
  // signal waits until the file is whole.
  CleanupSignalsBlocked blocked;
  struct stat staged;
  if (::fstat(staged_fd_, &staged) != 0) return NewSystemError("stat", staged_path_, errno);
  if (Error err = ReserveRoom(static_cast<uint64_t>(staged.st_size))) return err;
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(staged_fd_, buf.get(), kChunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("read", staged_path_, errno);
    }
    if (got == 0) break;
    if (Error err = WriteAllFdAt(fd_, offset, buf.get(), static_cast<size_t>(got), target_))
      return err;
    offset += static_cast<uint64_t>(got);
  }
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0)
    return NewSystemError("truncate", target_, errno);
  if (::fsync(fd_) != 0) return NewSystemError("sync", target_, errno);
  return nullptr;
}

Error OutputFile::Commit() {
  if (atomic_) return atomic_->Commit();
  if (fd_ < 0) return NewSystemError("close", target_, EBADF);
  if (kind_ == Kind::kInPlace) {
    if (Error err = CopyStagedIn()) return err;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return NewSystemError("close", target_, errno);
  return nullptr;
}

bool OutputFile::IsSameFile(const struct stat& st) const {
  return has_identity_ && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace rerizad
