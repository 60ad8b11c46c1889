// The fixture and helpers the tests of the client share: keys in the
// environment, a client's options aimed at a loopback server, and the check
// that a request's signature covers what went on the wire.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "storage/client.h"
#include "storage/credentials.h"
#include "storage/digest.h"
#include "storage/signer.h"
#include "testing/loopback_server.h"

namespace rerizad::storage::clienttest {

using testkit::LoopbackServer;
using testkit::RecordedRequest;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
const char kAccessKey[] = "AKIDCLIENTTEST";
const char kSecretKey[] = "sEbMuR/bOm+zPjVtB1366480233yccfwnFKMO";
const char kSessionToken[] = "SeSsIoNtOkEn//client+test==";

inline std::string ErrorDoc(const std::string& code, const std::string& message,
                            const std::string& request_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>" + request_id + "</RequestId></Error>";
}

// Turns "%2F" into "/" and copies other characters unchanged, including "+", since the client
// writes a space as %20. A "%" with fewer than two characters after it is copied as it stands; two
// characters that do not start with a hex digit make std::stoi throw.
inline std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of "Name=value" inside an Authorization header.
inline std::string AuthField(const std::string& authorization, const std::string& name) {
  // The value runs to the next comma, or to the end of the header for the last field. An absent
  // field gives an empty string.
  size_t at = authorization.find(name + "=");
  if (at == std::string::npos) return "";
  size_t begin = at + name.size() + 1;
  size_t end = authorization.find(',', begin);
  return authorization.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Signs the request exactly as the server received it and compares the
// result with the signature it carried: whatever was signed was also sent.
inline void ExpectSignatureMatchesWireAt(const RecordedRequest& req, const std::string& region,
                                         int64_t unix_time) {
  std::string auth = req.Header("Authorization");
  // A fatal assertion leaves only this helper; the calling test goes on with its next statement.
  ASSERT_FALSE(auth.empty());
  SigningRequest sreq;
  sreq.method = req.method;
  // Without a "?", q is npos and substr(0, q) takes the whole target as the path.
  size_t q = req.target.find('?');
  sreq.encoded_path = req.target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = req.target.substr(q + 1);
    size_t pos = 0;
    // Splits at "&": "a=1&b" gives ("a", "1") and ("b", ""). For "a=1", pos ends at 4, past the
    // size of 3, which stops the loop.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string part = query.substr(pos, amp - pos);
      size_t eq = part.find('=');
      sreq.query.emplace_back(PercentDecode(part.substr(0, eq)),
                              eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1)));
      pos = amp + 1;
    }
  }
  std::string signed_names = AuthField(auth, "SignedHeaders");
  // Walks a list such as "host;x-amz-date" and takes the values from the received headers, so a
  // header that was signed but lost or altered on the way shows up.
  size_t pos = 0;
  while (pos < signed_names.size()) {
    size_t semi = signed_names.find(';', pos);
    if (semi == std::string::npos) semi = signed_names.size();
    std::string name = signed_names.substr(pos, semi - pos);
    pos = semi + 1;
    // The signer adds these three itself.
    if (name == "x-amz-date" || name == "x-amz-content-sha256" || name == "x-amz-security-token")
      continue;
    ASSERT_TRUE(req.HasHeader(name)) << "signed but not sent: " << name;
    sreq.headers.emplace_back(name, req.Header(name));
  }
  // Taken from the request, then checked against the body below; otherwise a wrong hash would
  // enter both signatures and go unnoticed.
  sreq.payload_hash = req.Header("x-amz-content-sha256");
  if (sreq.payload_hash == "UNSIGNED-PAYLOAD") {
    // An object body goes unsigned under a signed Content-MD5 of its bytes.
    Md5 md5;
    md5.Update(req.body.data(), req.body.size());
    EXPECT_EQ(req.Header("content-md5"), Base64Encode(md5.Digest()));
    EXPECT_NE(signed_names.find("content-md5"), std::string::npos) << signed_names;
  } else {
    EXPECT_EQ(sreq.payload_hash, Sha256Hex(req.body));
  }
  Credentials creds{kAccessKey, kSecretKey, kSessionToken};
  // The signature depends on the time, so unix_time must be the instant the client's clock gave
  // when it signed.
  SigningResult expected = SignV4(sreq, creds, region, "s3", unix_time);
  EXPECT_EQ(AuthField(auth, "Signature"), expected.signature) << expected.canonical_request;
}

inline void ExpectSignatureMatchesWire(const RecordedRequest& req, const std::string& region) {
  ExpectSignatureMatchesWireAt(req, region, kNow);
}

// Puts a full key set into the process environment before each test and removes it afterwards.
// GoogleTest builds a new fixture object per test, so `server` starts with no recorded requests,
// and it outlives a client created in the test body.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
    ::setenv("AWS_SESSION_TOKEN", kSessionToken, 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    ::unsetenv("AWS_SESSION_TOKEN");
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.endpoint = server.url();
    o.region = "cn-east-1";
    // Keeps a credentials file in the real home directory from influencing the tests.
    o.home = "/nonexistent-home-for-client-tests";
    // A fixed time makes dates and signatures repeatable, and it is the time
    // ExpectSignatureMatchesWire assumes.
    o.clock = [] { return kNow; };
    o.connect_timeout_seconds = 5;
    o.low_speed_seconds = 5;
    return o;
  }

  LoopbackServer server;
};

// Sets both fields even when given empty strings, so Head("bkt", "") has an empty key rather than
// a missing one.
inline HeadObjectInput Head(const std::string& bucket, const std::string& key) {
  HeadObjectInput in;
  in.Bucket = bucket;
  in.Key = key;
  return in;
}

}  // namespace rerizad::storage::clienttest
