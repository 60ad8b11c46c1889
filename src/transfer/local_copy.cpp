/*
 * Copies files and symbolic links between local paths. A file copy opens its source, makes the
 * target's parents, opens the destination and pumps bytes through one buffer, committing only
 * after read reports the end. A link copy reads the link's text and never opens what it points to.
 */
#include "transfer/local_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/fs.h"

namespace rerizad {

namespace {

constexpr size_t kCopyChunk = size_t{64} * 1024;

}  // namespace

Result<std::unique_ptr<OutputFile>> OpenDestination(const std::string& path, int source_fd,
                                                    const std::string& source_name) {
  auto out = OutputFile::Open(path);
  if (!out) return out.error();
  struct stat st;
  // With the default descriptor of -1, or when fstat fails, the comparison is skipped.
  if (source_fd >= 0 && ::fstat(source_fd, &st) == 0 && (*out)->IsSameFile(st))
    return NewError(source_name + " and " + path + " are identical (not copied).");
  return out;
}

Error CopyInto(int in, const std::string& in_name, OutputFile* out) {
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("read", in_name, errno);
    }
    // A 150 KiB file typically gives reads of 65536, 65536 and 22528 bytes, then 0.
    if (n == 0) break;
    if (Error err = out->Write(buf.get(), static_cast<size_t>(n))) return err;
  }
  return out->Commit();
}

Error CopyFileTo(const std::string& source, const std::string& target) {
  // Opened before MakeParent, so a missing source creates no folders.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return NewSystemError("open", source, errno);
  if (Error made = MakeParent(target)) return made;
  auto out = OpenDestination(target);
  if (!out) return out.error();
  return CopyInto(in.get(), source, out->get());
}

Error CopyLinkTo(const std::string& link, const std::string& target) {
  auto text = ReadLink(link);
  if (!text) return text.error();
  if (Error made = MakeParent(target)) return made;
  // symlink never replaces: an existing target fails with EEXIST.
  if (::symlink(text->c_str(), target.c_str()) != 0)
    return NewSystemError("symlink", target, errno);
  return nullptr;
}

}  // namespace rerizad
