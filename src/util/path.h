// Lexical path handling for slash-separated paths (no file-system access).
#pragma once

#include <string>

namespace rerizad {

// The shortest lexically equivalent path: repeated slashes folded, "."
// elements removed, ".." removed with the element before it (kept when
// nothing precedes it in a relative path, dropped after a leading slash),
// no trailing slash; the empty result is ".".
std::string CleanPath(const std::string& path);

// Joins non-empty elements with "/" and cleans the result; all-empty gives "".
std::string JoinPath(const std::string& a, const std::string& b);

// The last element of a slash-separated name, trailing slashes ignored
// ("a/b/" gives "b"); "" when the name holds no element ("", "/", "//").
std::string LastElement(const std::string& name);

// LastElement, but a path of slashes only gives "/", the root's own name
// ("" stays ""): the name a file keeps when only its path is known.
std::string BaseName(const std::string& path);

// `path` as a name relative to `base`, which it lies at or below, both
// cleaned first: "" for the base itself (a walked path under a walk
// rooted at `base`).
std::string RelativeTo(const std::string& base, const std::string& path);

// True when `path` is `root` itself or lies below it, both cleaned and
// absolute ("/a/bc" is not below "/a/b").
bool IsInside(const std::string& root, const std::string& path);

}  // namespace rerizad
