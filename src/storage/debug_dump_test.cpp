/*
 * Runs a table of header names and values through RedactedHeaderLine and compares whole lines, so
 * both a leaked secret and a needlessly hidden value fail.
 */
#include "storage/debug_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rerizad::storage {
namespace {

TEST(RedactedHeaderLine, SecretsNeverShow) {
  struct Case {
    std::string name, value, line;
  };
  // The Basic value has no "Signature=" and so goes whole, while the signed one keeps its scope
  // and header names. X-Client-Secret and X-Db-PASSWORD are caught by a word inside the name; the
  // last two must come through unchanged.
  const std::vector<Case> cases = {
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AK/20231114/r/s3/aws4_request, SignedHeaders=host, "
       "Signature=0123abcd",
       "Authorization: AWS4-HMAC-SHA256 Credential=AK/20231114/r/s3/aws4_request, "
       "SignedHeaders=host, Signature=<redacted>"},
      {"authorization", "Basic dXNlcjpwdw==", "authorization: <redacted>"},
      {"X-Amz-Security-Token", "tok", "X-Amz-Security-Token: <redacted>"},
      {"Set-Cookie", "s=1", "Set-Cookie: <redacted>"},
      {"Proxy-Authorization", "Basic x", "Proxy-Authorization: <redacted>"},
      {"X-Amz-Server-Side-Encryption-Customer-Key", "k",
       "X-Amz-Server-Side-Encryption-Customer-Key: <redacted>"},
      {"X-Client-Secret", "s", "X-Client-Secret: <redacted>"},
      {"X-Db-PASSWORD", "p", "X-Db-PASSWORD: <redacted>"},
      {"X-Amz-Date", "20231114T221320Z", "X-Amz-Date: 20231114T221320Z"},
      {"ETag", "\"e\"", "ETag: \"e\""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedHeaderLine(c.name, c.value), c.line);
}

}  // namespace
}  // namespace rerizad::storage
