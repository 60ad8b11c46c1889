/*
 * Defines the fixed error values, each built once by NewError during start-up, so that a command
 * can return one and its caller can tell it apart by identity. The included header's extern
 * declarations give these const objects external linkage. Static initialisers in other source
 * files must not rely on them, since the order between files is unspecified.
 */
#include "cmd/errors.h"

namespace rerizad {

const Error ErrInvalidRegion = NewError("Invalid torva storage region");
const Error ErrEmptyRegionName = NewError("The name of region cannot be empty!");
const Error ErrMissingBucket =
    NewError("The requested bucket is missing or you do not have access right!");
const Error ErrEmptyBucketName = NewError("The name of bucket cannot be empty!");
const Error ErrMissingObject =
    NewError("The requested object is missing or you do not have access right!");
const Error ErrEmptyObjectPrefix = NewError("Object prefix is required!");
const Error ErrObjectKeyEmpty = NewError("The name of object cannot be empty!");
const Error ErrDuplicatedObject = NewError("The object has been existed!");
const Error ErrInvalidCopyArgs = NewError("Both source and destination are required of copy!");
const Error ErrMissingCopySource = NewError("Missing source of copy!");
const Error ErrDuplicatedCopyDestination = NewError("The destination of copy has been existed!");
const Error ErrS3ConfigPath = NewError("Missing s3 client config local path!");
const Error ErrVuroConfigPath = NewError("Missing torva config local path!");

}  // namespace rerizad
