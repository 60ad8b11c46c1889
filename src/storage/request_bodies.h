// The XML documents some requests send as their body.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace rerizad::storage {

// CreateBucket's <CreateBucketConfiguration> naming `location`.
std::string CreateBucketBody(const std::string& location);

// DeleteObjects' <Delete> of `keys` (not quiet: the reply names every key).
// From 1 to 1000 keys; a key that XML text cannot hold (FitsXmlText) is
// refused.
Result<std::string> DeleteObjectsBody(const std::vector<std::string>& keys);

// CompleteMultipartUpload's list of parts 1..n with their ETags.
std::string CompleteMultipartUploadBody(const std::vector<std::string>& etags);

}  // namespace rerizad::storage
