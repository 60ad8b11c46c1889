// Message digests for body checksums (MD5 for Content-MD5 and ETags) and
// the base64 form the Content-MD5 header carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rerizad::storage {

// Incremental MD5 over a stream.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const char* data, size_t n);
  // The 16 raw bytes of the digest; finalises and starts over.
  std::string Digest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Standard base64 with padding.
std::string Base64Encode(const std::string& bytes);

// Lower-case hex of raw bytes.
std::string HexOf(const std::string& bytes);

// An ETag as two are compared: its text less the surrounding quotes, in
// lower case.
std::string EtagText(const std::string& etag);

// The MD5 an ETag names, in lower-case hex: its text less the surrounding
// quotes when that is 32 hex digits; "" for any other ETag (an object made
// of parts, "...-N", a weak or opaque tag).
std::string PlainEtagMd5(const std::string& etag);

// The ETag a service gives an object made of the parts whose ETags are
// `part_etags`, in part order: the MD5 of the parts' raw MD5s, "-" and the
// number of parts, in quotes. "" when a part's ETag is not a plain MD5.
std::string MultipartEtag(const std::vector<std::string>& part_etags);

// The number of parts an ETag of an object made of parts names: N for
// "<32 hex digits>-N" (quotes around it allowed); 0 for any other ETag.
int EtagPartCount(const std::string& etag);

// The MD5 of a body taken in spans of `part_size` bytes (the last one
// shorter): the ETag such an object gets when stored in parts of that size,
// without quotes ("<hex>-N"). 0 as part size hashes the body as one.
class PartsMd5 {
 public:
  explicit PartsMd5(uint64_t part_size) : part_size_(part_size) {}
  void Update(const char* data, size_t n);
  // "<hex>-N" for a part size, else the plain hex MD5.
  std::string Etag();

 private:
  uint64_t part_size_;
  Md5 part_;
  uint64_t in_part_ = 0;
  std::string digests_;  // the raw MD5s of the parts done
  int parts_ = 0;
};

}  // namespace rerizad::storage
