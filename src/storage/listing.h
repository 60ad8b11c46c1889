// Paging through ListObjects replies.
#pragma once

#include <string>

#include "storage/records.h"
#include "util/error.h"

namespace rerizad::storage {

// Where the page after a truncated reply starts: its NextMarker, or, when
// the service sent none (S3 sends none without a delimiter), the last key of
// the page. A reply that would not move past `current` is an error, so a
// listing can never loop on one page.
Result<std::string> NextListMarker(const ListObjectsOutput& page, const std::string& current);

}  // namespace rerizad::storage
