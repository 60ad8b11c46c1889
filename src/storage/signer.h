// AWS Signature Version 4 for S3: a pure function of the request, the keys
// and the signing time. S3 paths are never normalised ("//" and ".." stay).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/credentials.h"

namespace rerizad::storage {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigningRequest {
  std::string method;  // "GET", "PUT", ...
  // The path exactly as sent on the wire, already percent-encoded (see
  // EncodePath); it is used as the canonical URI unchanged.
  std::string encoded_path;
  // Query parameters, raw (not encoded); a value-less parameter has "".
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign, including host; names in any case, values raw.
  HeaderList headers;
  // Hex SHA-256 of the payload (or "UNSIGNED-PAYLOAD").
  std::string payload_hash;
};

struct SigningResult {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header value
  // Headers the caller adds to the request: X-Amz-Date,
  // X-Amz-Content-Sha256, X-Amz-Security-Token (when a session token is
  // present) and Authorization.
  HeaderList added_headers;
};

// Signs at `unix_time` (seconds since the epoch, UTC). Adds x-amz-date,
// x-amz-content-sha256 (for service "s3", which requires it) and, with a
// session token, x-amz-security-token to the signed headers before signing.
// A header of these names that the caller already passes is signed as given
// and not added again.
SigningResult SignV4(const SigningRequest& request, const Credentials& creds,
                     const std::string& region, const std::string& service, int64_t unix_time);

// RFC 3986 percent-encoding of every byte but A-Z a-z 0-9 - _ . ~ ; "/" is
// kept when keep_slash is true.
std::string UriEncode(const std::string& text, bool keep_slash);

// The encoded path of a path-style address: "/" + bucket + "/" + key, each
// byte of bucket and key but the unreserved ones and "/" encoded. An empty
// key gives "/" + bucket, an empty bucket the service root "/".
std::string EncodePath(const std::string& bucket, const std::string& key);

// The canonical query string: names and values encoded, sorted by name
// then value, joined with "&"; a value-less parameter is "name=".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

std::string Sha256Hex(const std::string& data);
std::string HexEncode(const unsigned char* data, size_t n);

// Incremental SHA-256 over a stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* data, size_t n);
  std::string HexDigest();  // finalises

 private:
  void* ctx_;  // EVP_MD_CTX
};

// "20150830T123600Z" for a unix time.
std::string AmzDate(int64_t unix_time);

}  // namespace rerizad::storage
