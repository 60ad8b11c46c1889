// Small file-system steps by path, for the copies and downloads: the
// absolute form of a path, folders made with their parents, a link's text.
#pragma once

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

}  // namespace rerizad
