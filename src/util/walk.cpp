/*
 * Walks a folder tree by recursion, with the visitor deciding what each fault means. Both public
 * walks go through WalkFrom, which reads the root's status, and then WalkEntry, which visits an
 * entry, lists it if it is a folder and descends into its children. ListFolderInKeyOrder shares
 * the listing step but stays in one folder and calls no visitor.
 */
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
    // readdir returns null both at the end and on a fault; only errno, cleared before each call,
    // tells them apart.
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

// The order of a folder's entries in a walk.
enum class Order { kNames, kKeys };

Error WalkEntry(const std::string& path, const struct stat& st, const WalkFunc& visit,
                Order order) {
  // The visit comes before the listing, so a folder left out is never opened. For an entry that is
  // no folder, SkipDir() just moves on to the next one.
  if (Error err = visit(path, &st, nullptr)) return err == SkipDir() ? nullptr : err;
  if (!S_ISDIR(st.st_mode)) return nullptr;
  std::vector<std::string> names;
  if (Error err = ReadDirNames(path, &names)) return visit(path, &st, err);
  struct Child {
    std::string path;
    struct stat st;
    int err;  // errno of its lstat, 0 if read
  };
  // Every child's status is read before the first child is visited, since key order must know
  // which ones are folders. A visit therefore gets the status as it was when the folder was
  // listed.
  std::vector<Child> children;
  children.reserve(names.size());
  for (const std::string& name : names) {
    Child child{JoinPath(path, name), {}, 0};
    if (::lstat(child.path.c_str(), &child.st) != 0) child.err = errno;
    children.push_back(std::move(child));
  }
  if (order == Order::kKeys) {
    // A folder's name sorts with a "/" after it; names never hold one.
    auto key = [](const Child& c) {
      const std::string base = c.path.substr(c.path.rfind('/') + 1);
      // A child whose status could not be read sorts under its bare name.
      return c.err == 0 && S_ISDIR(c.st.st_mode) ? base + "/" : base;
    };
    std::stable_sort(children.begin(), children.end(),
                     [&](const Child& a, const Child& b) { return key(a) < key(b); });
  }
  for (const Child& child : children) {
    if (child.err != 0) {
      if (Error err = visit(child.path, nullptr, NewSystemError("lstat", child.path, child.err)))
        return err;
      continue;
    }
    if (Error err = WalkEntry(child.path, child.st, visit, order)) return err;
  }
  return nullptr;
}

Error WalkFrom(const std::string& root, const WalkFunc& visit, Order order) {
  struct stat st;
  // stat follows a link, which is wanted for the root only. Children are read with lstat, so a
  // link to a folder is not S_ISDIR and links cannot lead the walk into a loop.
  if (::stat(root.c_str(), &st) != 0)
    return visit(root, nullptr, NewSystemError("stat", root, errno));
  return WalkEntry(root, st, visit, order);
}

}  // namespace

const Error& SkipDir() {
  // One static object, so that every call returns the same error and the identity test in
  // WalkEntry holds.
  static const Error skip = NewError("skip this folder");
  return skip;
}

Error Walk(const std::string& root, const WalkFunc& visit) {
  return WalkFrom(root, visit, Order::kNames);
}

Error WalkInKeyOrder(const std::string& root, const WalkFunc& visit) {
  return WalkFrom(root, visit, Order::kKeys);
}

Error ListFolderInKeyOrder(const std::string& dir, std::vector<FolderEntry>* entries) {
  std::vector<std::string> names;
  if (Error err = ReadDirNames(dir, &names)) return err;
  // Cleared only once the listing has succeeded; on a fault the caller's entries are left as they
  // were.
  entries->clear();
  entries->reserve(names.size());
  for (std::string& name : names) {
    FolderEntry entry{std::move(name), {}};
    if (::lstat(JoinPath(dir, entry.name).c_str(), &entry.st) != 0) continue;
    entries->push_back(std::move(entry));
  }
  // The names came in plain byte order, which is not enough once folders count with their "/".
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.KeyName() < b.KeyName(); });
  return nullptr;
}

}  // namespace rerizad
