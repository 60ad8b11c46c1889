// Paging through ListObjects replies.
#pragma once

#include <string>

#include "storage/records.h"
#include "util/error.h"

namespace rerizad::storage {

// Where the page after a truncated reply starts: after the later of the
// page's last key and its last common prefix, whenever it has either; its
// NextMarker only when it has neither. The names of the page are decoded
// reliably, while some services (Ceph's RADOS Gateway) send NextMarker
// unencoded in a listing asked for URL-encoded names, so decoding it would
// skip keys. A reply that would not move past `current` is an error, so a
// listing can never loop on one page.
Result<std::string> NextListMarker(const ListObjectsOutput& page, const std::string& current);

}  // namespace rerizad::storage
