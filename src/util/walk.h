// The walk of a local directory tree that the copy command reads: the root
// first, then depth-first and pre-order, each folder's entries in byte
// order, links below the root never followed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace rerizad {

// One visit: the walked path, its status read without following links (null
// when it could not be read), and the fault of reading the status or listing.
// A folder whose entries cannot be listed is visited twice: before, with no
// fault, and after, with the fault of listing it. Returning SkipDir() from
// the visit of a folder leaves that folder out; any other error stops the
// walk and is what Walk returns.
using WalkFunc =
    std::function<Error(const std::string& path, const struct stat* st, const Error& err)>;

// The value a visit returns to leave a folder out (compared by identity).
const Error& SkipDir();

// Walks the tree at `root`. A link given as the root is followed, so the
// walk starts at the folder it points to; links below it never are. The
// root is visited under its text as given; other entries under the root
// joined with their names and cleaned (util/path.h).
Error Walk(const std::string& root, const WalkFunc& visit);

// Walk, with each folder's entries in the order of their names with a "/"
// after each folder's name: every path below the root then comes in the
// byte order of its name relative to the root, which is the order a bucket
// lists the keys made from those names in.
Error WalkInKeyOrder(const std::string& root, const WalkFunc& visit);

// One entry of a folder: its name and its status read without following
// links.
struct FolderEntry {
  std::string name;
  struct stat st;
  bool IsFolder() const { return S_ISDIR(st.st_mode); }
  // The name as it sorts among keys: a folder's with a "/" after it.
  std::string KeyName() const { return IsFolder() ? name + "/" : name; }
};

// The entries of the folder `dir` but "." and "..", in the order of their
// KeyName. An entry whose status cannot be read is left out.
Error ListFolderInKeyOrder(const std::string& dir, std::vector<FolderEntry>* entries);

}  // namespace rerizad
