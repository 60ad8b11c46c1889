#include "storage/listing.h"

namespace rerizad::storage {

Result<std::string> NextListMarker(const ListObjectsOutput& page, const std::string& current) {
  std::string next = page.NextMarker.value_or("");
  if (next.empty() && page.Contents) {
    for (auto it = page.Contents->rbegin(); it != page.Contents->rend(); ++it) {
      if (it->Key && !it->Key->empty()) {
        next = *it->Key;
        break;
      }
    }
  }
  if (next.empty() || next == current)
    return NewError("the listing is marked truncated but does not move past the marker \"" +
                    current + "\"");
  return next;
}

}  // namespace rerizad::storage
