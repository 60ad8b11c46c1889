// Whether a destination already holds the bytes of its source, proven by
// content: a local file against an object's ETag (one MD5, or the MD5 of
// its parts' MD5s for a part size), or two local files byte for byte.
// Nothing here guesses from sizes or times alone: what cannot be proven the
// same is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace rerizad {

// At most this many part sizes are tried for an ETag of parts whose part
// size is not recorded: each costs one MD5 over the whole file.
constexpr size_t kMaxPartSizeGuesses = 8;

// The part sizes to try for an object of `size` bytes whose ETag names
// `parts` parts, in the order tried: `recorded` (the part size the object's
// metadata gives) when it makes exactly that many parts; else whole MiB
// sizes from the service's 5 MiB minimum that do, the sizes common tools
// use first. Empty when none can.
std::vector<uint64_t> PartSizesToTry(uint64_t size, int parts, std::optional<uint64_t> recorded);

// Reads the open file `fd` of `size` bytes once and tells whether its bytes
// give `etag`: its MD5 for a plain ETag, or for an ETag of parts, the MD5 of
// the parts' MD5s for one of `part_sizes`. False for any other ETag.
Result<bool> FileGivesEtag(int fd, uint64_t size, const std::string& etag,
                           const std::vector<uint64_t>& part_sizes);

// Whether the regular file at `path` (a link is not followed) holds exactly
// `size` bytes whose MD5 is the plain ETag `etag`: the check of a small file
// made at once, with one read. False when it cannot be opened, has another
// size or the ETag is not a plain MD5.
bool SmallFileGivesPlainEtag(const std::string& path, uint64_t size, const std::string& etag);

// Whether the files `a` and `b` hold the same bytes (their sizes first).
Result<bool> SameFileBytes(const std::string& a, const std::string& b);

}  // namespace rerizad
