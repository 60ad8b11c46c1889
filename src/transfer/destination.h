// What a copy's destination already holds, read from listings in the byte
// order of its names and matched against the names of the source as they
// come in that same order: a folder at a time locally, a page at a time in
// a bucket, never a request per name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "transfer/pipeline.h"
#include "util/error.h"
#include "util/walk.h"

namespace rerizad {

// One entry of a destination. A bucket's `name` is the whole key; a local
// folder's is the path below the root, a folder's with "/" after it.
struct DestinationEntry {
  std::string name;
  uint64_t size = 0;
  std::string etag;     // an object's
  bool folder = false;  // a local folder, or a key ending in "/"
  mode_t mode = 0;      // a local entry's, links not followed
};

// The entries of a destination in the byte order of their names. Names are
// asked for in strictly increasing byte order; each entry passed over
// without being asked for goes to the `unmatched` callback, if one is set.
class DestinationCursor {
 public:
  using Unmatched = std::function<void(const DestinationEntry&)>;
  virtual ~DestinationCursor() = default;
  // The entry named `name`, if there is one.
  virtual Result<std::optional<DestinationEntry>> Find(const std::string& name) = 0;
  // Hands every entry not yet passed over to `unmatched`.
  virtual Error Finish() = 0;
};

// The entries below the local folder `root` (none when it does not exist),
// read one folder at a time as the names asked for reach it. Temporary files
// that downloads write before they rename them are never entries.
std::unique_ptr<DestinationCursor> LocalDestination(const std::string& root,
                                                    DestinationCursor::Unmatched unmatched);

// The objects of `bucket` whose keys begin with `prefix`: a listing of
// `prefix` with the delimiter "/", and a listing of each of its common
// prefixes without one, up to `ahead` of them asked for before they are
// reached. Listings take the request slots of `pipeline`. A common prefix
// that no name asked for falls in is listed whole only for `unmatched`;
// without it, at most its first page is asked for ahead, when the names
// asked for stop before it.
std::unique_ptr<DestinationCursor> BucketDestination(storage::Client* client, Pipeline* pipeline,
                                                     const std::string& bucket,
                                                     const std::string& prefix, int ahead,
                                                     DestinationCursor::Unmatched unmatched);

// Whether `name` is a temporary file that a download writes before it
// renames it.
bool IsDownloadTemporary(const std::string& name);

}  // namespace rerizad
