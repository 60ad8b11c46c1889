#include "util/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/path.h"

namespace rerizad {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in the folder `dir` but "." and "..", in byte order.
Error ReadDirNames(const std::string& dir, std::vector<std::string>* names) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return NewSystemError("open", dir, errno);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return NewSystemError("readdirent", dir, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(std::move(name));
  }
  std::sort(names->begin(), names->end());
  return nullptr;
}

Error WalkEntry(const std::string& path, const struct stat& st, const WalkFunc& visit) {
  if (Error err = visit(path, &st, nullptr)) return err == SkipDir() ? nullptr : err;
  if (!S_ISDIR(st.st_mode)) return nullptr;
  std::vector<std::string> names;
  if (Error err = ReadDirNames(path, &names)) return visit(path, &st, err);
  for (const std::string& name : names) {
    std::string child = JoinPath(path, name);
    struct stat child_st;
    if (::lstat(child.c_str(), &child_st) != 0) {
      if (Error err = visit(child, nullptr, NewSystemError("lstat", child, errno))) return err;
      continue;
    }
    if (Error err = WalkEntry(child, child_st, visit)) return err;
  }
  return nullptr;
}

}  // namespace

const Error& SkipDir() {
  static const Error skip = NewError("skip this folder");
  return skip;
}

Error Walk(const std::string& root, const WalkFunc& visit) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return visit(root, nullptr, NewSystemError("stat", root, errno));
  return WalkEntry(root, st, visit);
}

}  // namespace rerizad
