#include "transfer/local_names.h"

#include "util/path.h"

namespace rerizad {

std::string LocalNameOf(const std::string& key) {
  // Cleaned below a stand-in root "r", as PathBelow cleans it below the
  // real one; a key that climbs out of the root is refused by the download,
  // and is its own name here.
  const std::string below = CleanPath("r/" + key);
  if (below == "r") return "";
  if (below.rfind("r/", 0) == 0) return below.substr(2);
  return key;
}

LocalNames::Claim LocalNames::Take(const std::string& key) {
  const std::string name = LocalNameOf(key);
  if (auto it = odd_.find(name); it != odd_.end()) return {Claim::kTaken, it->second};
  if (name == key) return {};
  odd_.emplace(name, key);
  // A plain key that sorts before this one was listed before it: only the
  // service can still tell whether it exists.
  if (!name.empty() && name < key) return {Claim::kAskService, name};
  return {};
}

}  // namespace rerizad
