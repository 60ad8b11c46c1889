// The fixed error values of the commands; callers compare them by identity.
#pragma once

#include "util/error.h"

namespace rerizad {

extern const Error ErrInvalidRegion;
extern const Error ErrEmptyRegionName;
extern const Error ErrMissingBucket;
extern const Error ErrEmptyBucketName;
extern const Error ErrMissingObject;
extern const Error ErrEmptyObjectPrefix;
extern const Error ErrObjectKeyEmpty;
extern const Error ErrDuplicatedObject;
extern const Error ErrInvalidCopyArgs;
extern const Error ErrMissingCopySource;
extern const Error ErrDuplicatedCopyDestination;
extern const Error ErrS3ConfigPath;
extern const Error ErrVuroConfigPath;

}  // namespace rerizad
