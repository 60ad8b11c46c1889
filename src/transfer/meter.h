// What the engine tells the progress line: the bytes of object bodies as
// the storage client moves them, and an object's size learnt from a reply.
#pragma once

#include <cstdint>

#include "storage/client.h"

namespace rerizad {

// Call options whose body meter feeds the progress line, if one is shown.
storage::CallOptions MeteredCall();

// Adds `bytes` to the progress line's total.
void AddTotalToProgress(uint64_t bytes);

}  // namespace rerizad
