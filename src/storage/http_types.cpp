/*
 * Looks up reply headers by name without regard to case; when a header is repeated, the first in
 * arrival order wins.
 */
#include "storage/http_types.h"

#include <strings.h>

namespace rerizad::storage {

const std::string* Headers::Find(const std::string& name) const {
  for (const auto& [key, value] : items)
    if (key.size() == name.size() && ::strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  return nullptr;
}

std::string Headers::Get(const std::string& name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

}  // namespace rerizad::storage
