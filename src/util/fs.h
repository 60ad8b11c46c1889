// Small file-system steps by path, for the copies and downloads: the
// absolute form of a path, folders made with their parents, a link's text;
// and the stamp that tells whether an open file changed.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace rerizad {

// The path joined behind the working directory when relative, then cleaned
// (util/path.h).
Result<std::string> AbsPath(const std::string& path);

// Creates `path` and every missing parent with 0755 (less the umask);
// folders that exist are fine, anything else in the way is ENOTDIR.
Error MkdirAll(const std::string& path);

// MkdirAll for the folder above `path` (cleaned, absolute); nothing for a
// path at the top.
Error MakeParent(const std::string& path);

// The text of the symbolic link `path`.
Result<std::string> ReadLink(const std::string& path);

// Whether `path` is, or leads through links to, a folder.
bool IsFolder(const std::string& path);

// Which file an open descriptor reads and how it stood: two stamps of one
// descriptor differ once the file was written to, truncated, had its times
// set or lost a link (the status change time moves with each), to the
// file system clock's tick. Reading it changes nothing.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file `fd` (fstat); `name` names it in the error.
Result<FileStamp> StampOf(int fd, const std::string& name);

}  // namespace rerizad
