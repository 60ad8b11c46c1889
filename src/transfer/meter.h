// What the engine tells the progress line: the bytes of object bodies as
// the storage client moves them, and an object's size learnt from a reply.
#pragma once

#include "storage/client.h"

namespace rerizad {

// Call options whose body meter feeds the progress line, if one is shown.
storage::CallOptions MeteredCall();

// Adds the size of the object a reply carries (its Content-Range total,
// else its Content-Length) to the progress line's total.
void AddReplyTotalToProgress(const storage::Headers& headers);

}  // namespace rerizad
