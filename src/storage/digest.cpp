/*
 * Computes MD5 digests through OpenSSL and turns them into the texts ETags are written in.
 * PartsMd5 feeds a body span by span through one Md5 and hashes the raw span digests again, while
 * MultipartEtag reaches the same value from the parts' ETags. The functions that read an ETag pass
 * it through EtagText first, so surrounding quotes and letter case do not affect the outcome.
 */
#include "storage/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace rerizad::storage {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(const char* data, size_t n) {
  if (ctx_ != nullptr && n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string Md5::Digest() {
  if (ctx_ == nullptr) return std::string();
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx, md, &len)) return std::string();
  // Starting over here lets PartsMd5 use one context for part after part.
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  const auto byte = [&bytes](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Adding to i, rather than subtracting from the unsigned size, keeps inputs shorter than three
  // bytes from wrapping around.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over: "a" is 0x61, whose top six bits give 24 (Y) and whose low two, padded with
  // zeros, give 16 (Q), so the text is "YQ==".
  if (i + 1 == bytes.size()) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string HexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string EtagText(const std::string& etag) {
  std::string text = etag;
  // A lone quote is both front and back, so the size check keeps it from being taken for a pair.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return AsciiLower(text);
}

std::string PlainEtagMd5(const std::string& etag) {
  std::string text = EtagText(etag);
  if (text.size() != 32) return "";
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  return text;
}

std::string MultipartEtag(const std::vector<std::string>& part_etags) {
  Md5 md5;
  for (const std::string& part : part_etags) {
    const std::string hex = PlainEtagMd5(part);
    if (hex.empty()) return "";
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2)
      raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    md5.Update(raw.data(), raw.size());
  }
  return "\"" + HexOf(md5.Digest()) + "-" + std::to_string(part_etags.size()) + "\"";
}

int EtagPartCount(const std::string& etag) {
  const std::string text = EtagText(etag);
  // 34 is 32 digits, the hyphen and at least one more character, so count below is never empty
  // when front() reads it.
  if (text.size() < 34 || text[32] != '-' || PlainEtagMd5(text.substr(0, 32)).empty()) return 0;
  const std::string count = text.substr(33);
  // Five digits at most keep n far inside the range of an int.
  if (count.size() > 5 || count.front() == '0') return 0;
  int n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

void PartsMd5::Update(const char* data, size_t n) {
  while (n > 0) {
    size_t take = n;
    // With a part size of 3, seven bytes are taken as 3, 3 and 1; the last one stays open in part_
    // until more data or Etag closes it.
    if (part_size_ > 0) take = static_cast<size_t>(std::min<uint64_t>(n, part_size_ - in_part_));
    part_.Update(data, take);
    in_part_ += take;
    data += take;
    n -= take;
    if (part_size_ > 0 && in_part_ == part_size_) {
      digests_ += part_.Digest();
      ++parts_;
      in_part_ = 0;
    }
  }
}

std::string PartsMd5::Etag() {
  if (part_size_ == 0) return HexOf(part_.Digest());
  // Closes a shorter last part. An empty body still counts as one part, so its text ends in "-1".
  if (in_part_ > 0 || parts_ == 0) {
    digests_ += part_.Digest();
    ++parts_;
    in_part_ = 0;
  }
  Md5 whole;
  whole.Update(digests_.data(), digests_.size());
  return HexOf(whole.Digest()) + "-" + std::to_string(parts_);
}

}  // namespace rerizad::storage
