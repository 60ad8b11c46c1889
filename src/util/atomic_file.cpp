#include "util/atomic_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fd.h"
#include "util/path.h"
#include "util/signal_cleanup.h"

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
    // readlink cuts long text without an error and adds no terminator, so a completely full buffer
    // may be incomplete: it is doubled (256, 512 and so on) and read again.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string TempName(const std::string& dir, const std::string& base) {
  static constexpr char kSuffix[] = ".rerizad-XXXXXX";
  constexpr size_t kAdded = 1 + sizeof(kSuffix) - 1;  // the leading "." and the suffix
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  std::string prefix = base;
  const size_t room =
      static_cast<size_t>(name_max) > kAdded ? static_cast<size_t>(name_max) - kAdded : 1;
  if (prefix.size() > room) {
    // Cut at the start of a UTF-8 character where the cut can be, so that a
    // name shown in a listing of the folder stays readable.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(prefix[cut]) & 0xC0) == 0x80) --cut;
    prefix.resize(cut > 0 ? cut : room);
  }
  return "." + prefix + kSuffix;
}

// Ends in one of three states: a file that exists, a missing name (`exists` stays false), or a
// link into /proc (`straight`). Errors name the path the caller gave, not the link reached.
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
    // Forty links are followed; a forty-first fails, which also ends a loop of links.
    if (hops == kMaxLinks) return NewSystemError("open", path, ELOOP);
    const std::string folder = FolderOf(end.path);
    if (IsOnProc(folder)) {
      end.straight = true;
      return end;
    }
    auto text = ReadLinkText(end.path, path);
    if (!text) return text.error();
    if (text->empty()) return NewSystemError("open", path, ENOENT);
    // Relative link text counts from the link's own folder: "d/x" holding "y" leads to "d/y".
    // Absolute text stands alone.
    if ((*text)[0] == '/' || folder == ".")
      end.path = *text;
    else
      end.path = (folder == "/" ? std::string("/") : folder + "/") + *text;
  }
}

unsigned CurrentUmask() {
  // umask can only be read by setting it, so the old value is put back at once.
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
  std::string buf = (dir == "/" ? std::string("/") : dir + "/") + TempName(dir, base);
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
  // The file is removed before its path is unregistered, so it never exists without being
  // registered.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  Forget();
}

// The temporary file is gone or renamed: a signal has nothing to remove.
void AtomicFile::Forget() {
  UnregisterCleanupPath(cleanup_slot_);
  cleanup_slot_ = -1;
}

// Write errors name the final path, which the user knows, not the temporary one.
Error AtomicFile::Write(const char* data, size_t n) { return WriteAllFd(fd_, data, n, path_); }

Error AtomicFile::WriteAt(uint64_t offset, const char* data, size_t n) {
  return WriteAllFdAt(fd_, offset, data, n, path_);
}

Error AtomicFile::Commit() {
  struct stat st;
  // mkostemp creates the file readable by its owner only, so the usual mode is worked out here: a
  // umask of 022 gives 0644. An existing regular file passes on its own mode instead.
  mode_t mode = 0666 & ~static_cast<mode_t>(CurrentUmask());
  if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (::fchmod(fd_, mode) != 0) return NewSystemError("chmod", path_, errno);
  // Must come before the rename, or a crash could leave the final name on data that never reached
  // the disk.
  if (durable_ && ::fsync(fd_) != 0) return NewSystemError("sync", path_, errno);
  if (::close(fd_) != 0) {
    // Linux releases the descriptor even when close fails; closing it again in Discard could hit
    // an unrelated file.
    fd_ = -1;
    return NewSystemError("close", path_, errno);
  }
  fd_ = -1;
  // No signal between the rename and the unregistering, so the cleanup list matches what is on
  // disk.
  CleanupSignalsBlocked blocked;
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0)
    return NewSystemError("rename", path_, errno);
  // Set only after the rename; any earlier return leaves it false, and the destructor then
  // discards the temporary file.
  committed_ = true;
  Forget();
  return nullptr;
}

Error WriteFileAtomic(const std::string& path, const std::string& data) {
  auto end = FollowLinks(path);
  if (!end) return end.error();
  if (end->straight)
    return NewError("open " + path + ": a symbolic link into /proc, not a file to replace");
  // A changed path means a link was followed. A plain missing name passes and is created.
  if (!end->exists && end->path != path)
    return NewError("open " + path + ": dangling symbolic link (" + end->path + " does not exist)");
  auto file = AtomicFile::Create(end->path, /*durable=*/true);
  if (!file) return file.error();
  // Returning here destroys `file`, which removes the temporary file and leaves the old contents
  // untouched.
  if (Error err = (*file)->Write(data.data(), data.size())) return err;
  return (*file)->Commit();
}

}  // namespace rerizad
