// A local file's bytes copied to another local path, and the opening of a
// local destination that the copies and downloads share.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"
#include "util/output_file.h"

namespace rerizad {

// Opens the destination `path` (util/output_file.h): links followed, pipes
// and devices written straight through, files replaced whole. The faults of
// opening it for writing are found here, before any byte moves. With a
// source open as `source_fd`, a destination that is that very file (through
// a link, say) is refused: rewriting it in place would read what is being
// written.
Result<std::unique_ptr<OutputFile>> OpenDestination(const std::string& path, int source_fd = -1,
                                                    const std::string& source_name = "");

// Moves every byte of `in` (named `in_name` in errors) into `out` in
// fixed-size chunks, then commits it.
Error CopyInto(int in, const std::string& in_name, OutputFile* out);

// Copies the regular file `source` to `target` (cleaned, absolute), making
// the folders above the target that are missing.
Error CopyFileTo(const std::string& source, const std::string& target);

// Makes at `target` (cleaned, absolute) a symbolic link with the text of the
// link `link`, and the folders above it that are missing.
Error CopyLinkTo(const std::string& link, const std::string& target);

}  // namespace rerizad
