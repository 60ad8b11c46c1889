// The local names of a tree download: two keys whose cleaned paths are
// equal ("a//b", "a/./b", "a/b/" and "a/b") would write one file, and the
// later of them in listing order must fail instead.
//
// Memory stays bounded by the keys whose cleaned path differs from the key
// ("odd" keys), which a bucket of ordinary names does not have:
//  - the cleaned path of each odd key is kept, with the key. Any later key
//    (odd or not) whose cleaned path is kept collides with that key. This
//    finds every pair of odd keys, and an odd key listed before the plain
//    key it cleans to ("a//b" < "a/b" in byte order, the usual case).
//  - a plain key listed before an odd key that cleans to it ("a/b" before
//    "a/b/" or "a//-b" after "a/-b") cannot be found that way without
//    keeping every plain key. The listing is in byte order, so such a plain
//    key, when it exists, sorts before the odd one; Claim then answers
//    kAskService with the plain key, and the caller asks the service whether
//    that key exists (and passes the run's filter) before the odd key
//    downloads. Only odd keys that sort after their cleaned path cost that
//    one request.
// Folder markers write no file and are not claimed.
#pragma once

#include <string>
#include <unordered_map>

namespace rerizad {

// The path below the download root that `key` writes, as PathBelow cleans
// it ("" for the root itself).
std::string LocalNameOf(const std::string& key);

class LocalNames {
 public:
  struct Claim {
    enum Kind {
      kFree,        // no key listed so far writes this path
      kTaken,       // `other`, listed before, writes the same path
      kAskService,  // free unless the plain key `other` exists
    };
    Kind kind = kFree;
    std::string other;
  };

  // Claims the local path of `key`, listed after every key claimed before
  // it (byte order, as listings give keys).
  Claim Take(const std::string& key);

  // Odd keys kept.
  size_t kept() const { return odd_.size(); }

 private:
  std::unordered_map<std::string, std::string> odd_;  // cleaned path -> odd key
};

}  // namespace rerizad
