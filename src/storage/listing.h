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

// The marker to show for a page listed by hand: given back as the Marker of
// the next request, it lists the key after the page. The page's NextMarker
// when it carries a non-empty one (the client keeps it as the service meant
// it, see DecodeUrlEncodedNames); else, for a truncated page, the later of
// its last key and last common prefix (S3 sends NextMarker only when a
// delimiter was given); else "", as there is no next page.
std::string ShownNextMarker(const ListObjectsOutput& page);

}  // namespace rerizad::storage
