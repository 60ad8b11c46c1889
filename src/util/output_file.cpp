#include "util/output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fd.h"

namespace rerizad {

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The folder part of a path: "." for a bare name, "/" for a name at the root.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Links in /proc (/proc/self/fd/1, which /dev/stdout leads to) stand for
// open descriptors; their text is no path to replace.
bool IsOnProc(const std::string& folder) {
  struct statfs fs;
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

Result<std::string> ReadLinkText(const std::string& path, const std::string& shown) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return NewSystemError("open", shown, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Where the chain of links that starts at `path` ends: the last path, and
// whether something (not a link) exists there. `straight` is set when the
// chain passes through a descriptor link.
struct LinkEnd {
  std::string path;
  bool exists = false;
  bool straight = false;
  struct stat st {};
};

Result<LinkEnd> FollowLinks(const std::string& path) {
  LinkEnd end;
  end.path = path;
  for (int hops = 0;; ++hops) {
    if (::lstat(end.path.c_str(), &end.st) != 0) {
      if (errno == ENOENT) return end;
      return NewSystemError("open", path, errno);
    }
    if (!S_ISLNK(end.st.st_mode)) {
      end.exists = true;
      return end;
    }
    if (hops == kMaxLinks) return NewSystemError("open", path, ELOOP);
    const std::string folder = FolderOf(end.path);
    if (IsOnProc(folder)) {
      end.straight = true;
      return end;
    }
    auto text = ReadLinkText(end.path, path);
    if (!text) return text.error();
    if (text->empty()) return NewSystemError("open", path, ENOENT);
    if ((*text)[0] == '/' || folder == ".")
      end.path = *text;
    else
      end.path = (folder == "/" ? std::string("/") : folder + "/") + *text;
  }
}

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::Open(const std::string& path) {
  struct stat st;
  bool straight = false;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return NewSystemError("open", path, EISDIR);
    straight = !S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    return NewSystemError("open", path, errno);
  }

  LinkEnd end;
  if (!straight) {
    auto followed = FollowLinks(path);
    if (!followed) return followed.error();
    end = std::move(*followed);
    straight = end.straight;
  }

  if (straight) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return NewSystemError("open", path, errno);
    std::unique_ptr<OutputFile> out(new OutputFile(Kind::kStraight, path));
    out->fd_ = fd;
    struct stat opened;
    if (::fstat(fd, &opened) == 0) {
      out->has_identity_ = true;
      out->dev_ = opened.st_dev;
      out->ino_ = opened.st_ino;
    }
    return out;
  }

  if (end.exists) {
    if (S_ISDIR(end.st.st_mode)) return NewSystemError("open", path, EISDIR);
    if (::access(end.path.c_str(), W_OK) != 0) return NewSystemError("open", path, errno);
  }
  int create_errno = 0;
  auto atomic = AtomicFile::Create(end.path, /*durable=*/false, &create_errno);
  if (atomic) {
    std::unique_ptr<OutputFile> out(new OutputFile(Kind::kReplace, end.path));
    out->atomic_ = std::move(*atomic);
    if (end.exists) {
      out->has_identity_ = true;
      out->dev_ = end.st.st_dev;
      out->ino_ = end.st.st_ino;
    }
    return out;
  }
  if (!end.exists) return NewSystemError("open", path, create_errno);

  // The folder takes no temporary file; the file itself may be written.
  int fd = ::open(end.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NewSystemError("open", path, errno);
  std::unique_ptr<OutputFile> out(new OutputFile(Kind::kInPlace, end.path));
  out->fd_ = fd;
  struct stat opened;
  if (::fstat(fd, &opened) == 0) {
    out->has_identity_ = true;
    out->dev_ = opened.st_dev;
    out->ino_ = opened.st_ino;
  }
  return out;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error OutputFile::Write(const char* data, size_t n) {
  if (atomic_) return atomic_->Write(data, n);
  if (fd_ < 0) return NewSystemError("write", target_, EBADF);
  if (kind_ == Kind::kInPlace && !emptied_) {
    if (::ftruncate(fd_, 0) != 0) return NewSystemError("truncate", target_, errno);
    emptied_ = true;
  }
  return WriteAllFd(fd_, data, n, target_);
}

std::string OutputFile::written_path() const {
  if (atomic_) return atomic_->temp_path();
  if (kind_ == Kind::kInPlace) return target_;
  return std::string();
}

Error OutputFile::WriteAt(uint64_t offset, const char* data, size_t n) {
  if (atomic_) return atomic_->WriteAt(offset, data, n);
  if (fd_ < 0 || kind_ != Kind::kInPlace) return NewSystemError("write", target_, EBADF);
  if (!emptied_) {
    if (::ftruncate(fd_, 0) != 0) return NewSystemError("truncate", target_, errno);
    emptied_ = true;
  }
  return WriteAllFdAt(fd_, offset, data, n, target_);
}

Error OutputFile::Commit() {
  if (atomic_) return atomic_->Commit();
  if (fd_ < 0) return NewSystemError("close", target_, EBADF);
  if (kind_ == Kind::kInPlace && !emptied_) {
    if (::ftruncate(fd_, 0) != 0) return NewSystemError("truncate", target_, errno);
    emptied_ = true;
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
