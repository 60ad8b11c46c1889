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

}  // namespace rerizad
