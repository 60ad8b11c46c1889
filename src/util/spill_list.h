// A list of names, each with a size, kept in an unlinked temporary file
// rather than in memory: a run that finds many names to act on later holds
// none of them meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "util/error.h"

namespace rerizad {

class SpillList {
 public:
  SpillList() = default;
  ~SpillList();
  SpillList(const SpillList&) = delete;
  SpillList& operator=(const SpillList&) = delete;

  // Adds one name; the first failure to write is kept and told by Failure.
  void Add(const std::string& name, uint64_t size);
  uint64_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  // The first failure to keep a name, or null.
  Error Failure() const { return failure_; }
  // Hands every name over in the order added; an error from `each` stops
  // and is returned.
  Error ForEach(const std::function<Error(const std::string& name, uint64_t size)>& each);

 private:
  std::FILE* file_ = nullptr;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  bool read_since_write_ = false;
  Error failure_;
};

}  // namespace rerizad
