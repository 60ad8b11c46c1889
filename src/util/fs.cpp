/*
 * Wraps a few system calls on paths and open files so that a failure comes back as an error with
 * the operation and the name in it. MakeParent cuts off the last name and leaves the rest to
 * MkdirAll, which calls itself for the folder above before it makes its own.
 */
#include "util/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/path.h"

namespace rerizad {

Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    // ERANGE means only that the buffer was too small, so it is doubled and tried again.
    if (errno != ERANGE) return NewSystemError("getwd", ".", errno);
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + path);
}

Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NewSystemError("mkdir", path, ENOTDIR);
  }
  // mkdir makes just the last name, so parents come first: "a/b/c" goes down to "a" before
  // anything is made. A bare name or one at the root ends the recursion.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno. EEXIST with a folder in place means that
    // someone else made it since the first stat.
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return NewSystemError("mkdir", path, e);
  }
  return nullptr;
}

Error MakeParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return nullptr;
  return MkdirAll(path.substr(0, slash));
}

Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return NewSystemError("readlink", path, errno);
    // readlink cuts a long text without telling, so a full buffer may hold only part of it; just a
    // shorter result is known to be whole.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<FileStamp> StampOf(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return NewSystemError("stat", name, errno);
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return stamp;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace rerizad
