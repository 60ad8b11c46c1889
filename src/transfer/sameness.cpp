/*
 * Proves by content whether data already in place matches its source, either against an ETag or
 * against another file. PartSizesToTry builds the list of part sizes that FileGivesEtag takes for
 * an ETag of parts, and both filter sizes through MakesParts, so no hash is spent on a size that
 * gives another part count. FileGivesEtag and SameFileBytes read through ReadAt, which turns an
 * early end of file into an error. SmallFileGivesPlainEtag instead opens the path itself and
 * answers false on failure.
 */
#include "transfer/sameness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "storage/digest.h"
#include "transfer/options.h"
#include "util/fd.h"

namespace rerizad {

namespace {

// Both the size of one read and the largest file SmallFileGivesPlainEtag accepts.
constexpr size_t kReadSize = size_t{256} * 1024;

// Whether parts of `part_size` bytes make exactly `parts` parts of `size`.
bool MakesParts(uint64_t size, uint64_t part_size, int parts) {
  if (part_size == 0 || parts < 1) return false;
  // Rounds up, so 100 MiB in parts of 16 MiB makes 7, the last one 4 MiB. An empty object still
  // counts as one part.
  const uint64_t made = size == 0 ? 1 : (size + part_size - 1) / part_size;
  return made == static_cast<uint64_t>(parts);
}

// Reads `n` bytes at `offset` of `fd` into `buf`, or fails.
Error ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop goes on until `n` are in. Callers can
  // then use the whole buffer without a count, and stale bytes from an earlier read are never
  // taken for file data.
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return NewSystemError("read", "the file", errno);
    if (got == 0) return NewError("the file ended before its size");
    buf += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return nullptr;
}

}  // namespace

std::vector<uint64_t> PartSizesToTry(uint64_t size, int parts, std::optional<uint64_t> recorded) {
  std::vector<uint64_t> out;
  if (parts < 1) return out;
  if (recorded && MakesParts(size, *recorded, parts)) {
    out.push_back(*recorded);
    return out;
  }
  auto add = [&](uint64_t part_size) {
    // The duplicate test matters because the MiB sweep below meets the common sizes again.
    if (out.size() < kMaxPartSizeGuesses && MakesParts(size, part_size, parts) &&
        std::find(out.begin(), out.end(), part_size) == out.end())
      out.push_back(part_size);
  };
  // The defaults of common tools first: 5 MiB (the minimum), 8 MiB, 15 MiB,
  // 16 MiB (ours), 64 MiB, 100 MiB.
  for (uint64_t mib : {16, 8, 5, 15, 64, 100}) add(mib * kMiB);
  // Then every whole MiB that makes that many parts, smallest first.
  const uint64_t parts_u = static_cast<uint64_t>(parts);
  // The smallest part size that can hold `size` in that many parts. For 100 MiB in 7 parts it is
  // about 14.3 MiB, so the sweep starts at 15; 15 and 16 fit, 17 makes 6 parts and ends it. Larger
  // parts never make more parts, so the first misfit is final.
  const uint64_t least = std::max<uint64_t>(kMinPartSize, (size + parts_u - 1) / parts_u);
  for (uint64_t p = (least + kMiB - 1) / kMiB * kMiB;
       p <= kMaxPartSize && out.size() < kMaxPartSizeGuesses && MakesParts(size, p, parts);
       p += kMiB)
    add(p);
  return out;
}

Result<bool> FileGivesEtag(int fd, uint64_t size, const std::string& etag,
                           const std::vector<uint64_t>& part_sizes) {
  const std::string plain = storage::PlainEtagMd5(etag);
  const int parts = storage::EtagPartCount(etag);
  std::vector<std::unique_ptr<storage::PartsMd5>> hashes;
  if (!plain.empty()) {
    hashes.push_back(std::make_unique<storage::PartsMd5>(0));
  } else if (parts > 0) {
    for (uint64_t part_size : part_sizes)
      if (MakesParts(size, part_size, parts))
        hashes.push_back(std::make_unique<storage::PartsMd5>(part_size));
  }
  // Nothing could match, so the file is not read at all.
  if (hashes.empty()) return false;
  // A small file is read at once into a buffer of its size: the many small
  // files of a tree cost no large buffer (and its mapping) each.
  const size_t chunk =
      static_cast<size_t>(std::min<uint64_t>(kReadSize, std::max<uint64_t>(size, 1)));
  if (size > kReadSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - at));
    if (Error err = ReadAt(fd, buf.get(), n, at)) return err;
    // Each candidate size has its own hash fed from the same chunk, so several guesses cost more
    // hashing but no more reading.
    for (auto& hash : hashes) hash->Update(buf.get(), n);
    at += n;
  }
  const std::string want = storage::EtagText(etag);
  for (auto& hash : hashes)
    if (hash->Etag() == want) return true;
  return false;
}

bool SmallFileGivesPlainEtag(const std::string& path, uint64_t size, const std::string& etag) {
  const std::string want = storage::PlainEtagMd5(etag);
  if (want.empty() || size > kReadSize) return false;
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.ok()) return false;
  // One byte more than the size asked for tells a file that grew.
  std::unique_ptr<char[]> buf(new char[size + 1]);
  size_t got = 0;
  // Runs until the spare byte is filled or a read gives nothing more. With `size` 3, a file of 4
  // bytes ends with `got` at 4 and is refused below.
  while (got <= size) {
    const ssize_t n = ::read(in.get(), buf.get() + got, size + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != size) return false;
  storage::Md5 md5;
  md5.Update(buf.get(), size);
  return storage::HexOf(md5.Digest()) == want;
}

Result<bool> SameFileBytes(const std::string& a, const std::string& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.ok()) return NewSystemError("open", a, errno);
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fb.ok()) return NewSystemError("open", b, errno);
  struct stat sa;
  struct stat sb;
  // Taken from the open descriptors, so type and size belong to the files read below even if a
  // path is replaced meanwhile.
  if (::fstat(fa.get(), &sa) != 0) return NewSystemError("stat", a, errno);
  if (::fstat(fb.get(), &sb) != 0) return NewSystemError("stat", b, errno);
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  const uint64_t size = static_cast<uint64_t>(sa.st_size);
  std::unique_ptr<char[]> ba(new char[kReadSize]);
  std::unique_ptr<char[]> bb(new char[kReadSize]);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadSize, size - at));
    if (Error err = ReadAt(fa.get(), ba.get(), n, at)) return err;
    if (Error err = ReadAt(fb.get(), bb.get(), n, at)) return err;
    if (std::memcmp(ba.get(), bb.get(), n) != 0) return false;
    at += n;
  }
  return true;
}

}  // namespace rerizad
