#include "storage/signer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "util/text.h"
#include "util/time.h"

namespace rerizad::storage {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Leading and trailing blanks dropped, each inner run of blanks made one
// space.
std::string TrimAll(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (IsBlank(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

bool HasHeader(const HeaderList& headers, const std::string& lower_name) {
  return std::ranges::any_of(
      headers, [&](const auto& header) { return AsciiLower(TrimAll(header.first)) == lower_name; });
}

std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t out_len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                 &out_len)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

// The canonical header block ("name:value\n" per name) and the signed
// header list. Values of a repeated name are joined with "," in the order
// given.
void CanonicalHeaders(const HeaderList& headers, std::string* block, std::string* signed_list) {
  HeaderList norm;
  norm.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    norm.emplace_back(AsciiLower(TrimAll(name)), TrimAll(value));
  }
  std::stable_sort(norm.begin(), norm.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  block->clear();
  signed_list->clear();
  for (size_t i = 0; i < norm.size(); ++i) {
    if (i > 0 && norm[i].first == norm[i - 1].first) {
      block->push_back(',');
      block->append(norm[i].second);
      continue;
    }
    if (i > 0) {
      block->push_back('\n');
      signed_list->push_back(';');
    }
    block->append(norm[i].first);
    block->push_back(':');
    block->append(norm[i].second);
    signed_list->append(norm[i].first);
  }
  if (!norm.empty()) block->push_back('\n');
}

}  // namespace

std::string HexEncode(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr)) return std::string();
  return HexEncode(md, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const char* data, size_t n) {
  if (ctx_ != nullptr && n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string Sha256::HexDigest() {
  if (ctx_ == nullptr) return std::string();
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx, md, &len)) return std::string();
  // Start over so the object can hash the next stream.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return HexEncode(md, len);
}

std::string AmzDate(int64_t unix_time) {
  int64_t days = unix_time / 86400;
  int64_t secs = unix_time % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02d%02d%02dZ", static_cast<long long>(year),
                month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::string UriEncode(const std::string& text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

// Path-style: "/bucket/key"; a bucket-level request is "/bucket" and the
// service root is "/".
std::string EncodePath(const std::string& bucket, const std::string& key) {
  if (bucket.empty()) return "/" + UriEncode(key, true);
  std::string path = "/" + UriEncode(bucket, true);
  if (!key.empty()) path += "/" + UriEncode(key, true);
  return path;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

SigningResult SignV4(const SigningRequest& request, const Credentials& creds,
                     const std::string& region, const std::string& service, int64_t unix_time) {
  const std::string amz_date = AmzDate(unix_time);
  const std::string date = amz_date.substr(0, 8);

  SigningResult result;
  // Headers the caller already set are signed as given and not added again.
  HeaderList headers = request.headers;
  auto add = [&](const char* wire_name, const std::string& value) {
    if (HasHeader(request.headers, AsciiLower(wire_name))) return;
    headers.emplace_back(wire_name, value);
    result.added_headers.emplace_back(wire_name, value);
  };
  add("X-Amz-Date", amz_date);
  // S3 wants the payload hash as a header too; other services take it only
  // when the caller passes it.
  if (service == "s3") add("X-Amz-Content-Sha256", request.payload_hash);
  if (!creds.session_token.empty()) add("X-Amz-Security-Token", creds.session_token);

  std::string header_block;
  std::string signed_headers;
  CanonicalHeaders(headers, &header_block, &signed_headers);

  result.canonical_request = request.method + "\n" +
                             (request.encoded_path.empty() ? "/" : request.encoded_path) + "\n" +
                             CanonicalQuery(request.query) + "\n" + header_block + "\n" +
                             signed_headers + "\n" + request.payload_hash;

  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  result.string_to_sign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" +
                          Sha256Hex(result.canonical_request);

  std::string key = HmacSha256("AWS4" + creds.secret_access_key, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  const std::string raw_signature = HmacSha256(key, result.string_to_sign);
  result.signature =
      HexEncode(reinterpret_cast<const unsigned char*>(raw_signature.data()), raw_signature.size());

  result.authorization = std::string(kAlgorithm) + " Credential=" + creds.access_key_id + "/" +
                         scope + ", SignedHeaders=" + signed_headers +
                         ", Signature=" + result.signature;
  result.added_headers.emplace_back("Authorization", result.authorization);
  return result;
}

}  // namespace rerizad::storage
