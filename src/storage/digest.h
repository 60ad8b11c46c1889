// Message digests for body checksums (MD5 for Content-MD5 and ETags) and
// the base64 form the Content-MD5 header carries.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace rerizad::storage
