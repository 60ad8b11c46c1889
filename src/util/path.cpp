/*
 * Works on path strings alone and never asks the file system, so links are not resolved and ".."
 * simply cancels the name before it. CleanPath gives the normal form that JoinPath and RelativeTo
 * build on. IsInside compares its arguments as given, so both must already be clean.
 */
#include "util/path.h"

#include <vector>

namespace rerizad {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t dotdot_floor = 0;  // parts below this index are leading ".." kept
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a", the second finds nothing to remove
      // and is kept. In a rooted path it is dropped, as nothing lies above "/".
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string LastElement(const std::string& name) {
  // Trailing slashes are skipped: "a/b//" gives "b".
  const size_t end = name.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const size_t slash = name.rfind('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(start, end + 1 - start);
}

std::string BaseName(const std::string& path) {
  std::string last = LastElement(path);
  if (last.empty() && !path.empty()) return "/";
  return last;
}

std::string RelativeTo(const std::string& base, const std::string& path) {
  std::string clean_base = CleanPath(base);
  std::string clean_path = CleanPath(path);
  if (clean_path == clean_base) return "";
  if (clean_base == ".") return clean_path;
  if (clean_base == "/") return clean_path.substr(1);
  // The prefix is not checked here, so `path` must lie below `base`: "a" and "a/b/c" give "b/c".
  return clean_path.substr(clean_base.size() + 1);
}

bool IsInside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  // The slash test keeps "/a/bc" from counting as inside "/a/b".
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace rerizad
