#include "util/spill_list.h"

#include <cerrno>

namespace rerizad {

namespace {

// Each name is written as its length and size (8 bytes each, in the host's
// order: the file is read back by the same process) and then its bytes.
bool WriteU64(std::FILE* f, uint64_t v) { return std::fwrite(&v, sizeof v, 1, f) == 1; }
bool ReadU64(std::FILE* f, uint64_t* v) { return std::fread(v, sizeof *v, 1, f) == 1; }

}  // namespace

SpillList::~SpillList() {
  if (file_ != nullptr) std::fclose(file_);
}

void SpillList::Add(const std::string& name, uint64_t size) {
  if (failure_) return;
  if (file_ == nullptr) {
    file_ = std::tmpfile();
    if (file_ == nullptr) {
      failure_ = NewSystemError("open", "a temporary file", errno);
      return;
    }
  }
  // After a reading, however far it went, names go on after the others.
  if (read_since_write_ && std::fseek(file_, 0, SEEK_END) != 0) {
    failure_ = NewSystemError("write", "a temporary file", errno);
    return;
  }
  read_since_write_ = false;
  if (!WriteU64(file_, name.size()) || !WriteU64(file_, size) ||
      std::fwrite(name.data(), 1, name.size(), file_) != name.size()) {
    failure_ = NewSystemError("write", "a temporary file", errno);
    return;
  }
  ++count_;
  bytes_ += size;
}

Error SpillList::ForEach(const std::function<Error(const std::string& name, uint64_t size)>& each) {
  if (failure_) return failure_;
  if (file_ == nullptr) return nullptr;
  read_since_write_ = true;
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
    return NewSystemError("read", "a temporary file", errno);
  // A name short of its length is a file cut under the list, not a
  // failure of the system.
  auto cut = [] { return NewError("read a temporary file: it ends before its names"); };
  for (uint64_t i = 0; i < count_; ++i) {
    uint64_t length = 0;
    uint64_t size = 0;
    if (!ReadU64(file_, &length) || !ReadU64(file_, &size)) return cut();
    std::string name(length, '\0');
    if (std::fread(name.data(), 1, length, file_) != length) return cut();
    if (Error err = each(name, size)) return err;
  }
  return nullptr;
}

}  // namespace rerizad
