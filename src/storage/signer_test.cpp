#include "storage/signer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/signer_test_support.h"
#include "util/time.h"

namespace rerizad::storage {
namespace {

namespace fs = std::filesystem;
using signertest::kSuiteCreds;
using signertest::kSuiteTime;
using signertest::Query;
using signertest::ReadFile;
using signertest::ReadOrEmpty;
using signertest::SplitLines;

// ---------------------------------------------------------------------------
// Helpers: encoding, hashing, dates.

TEST(UriEncodeTest, Table) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b", true, "a%20b"},
      {"a/b", true, "a/b"},
      {"a/b", false, "a%2Fb"},
      {"+=*&%$?#", true, "%2B%3D%2A%26%25%24%3F%23"},
      {"\xC3\xBC", true, "%C3%BC"},
      {std::string("\x00\x7f\xff", 3), true, "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want)
        << "input \"" << c.in << "\" keep_slash=" << c.keep_slash;
  }
}

TEST(EncodePathTest, Table) {
  struct Case {
    std::string bucket, key, want;
  };
  const Case cases[] = {
      {"", "", "/"},
      {"bucket", "", "/bucket"},
      {"bucket", "a.txt", "/bucket/a.txt"},
      {"b", "dir/file name+1.txt", "/b/dir/file%20name%2B1.txt"},
      // S3 keys are opaque: nothing is normalised.
      {"b", "a//b/../c/./d", "/b/a//b/../c/./d"},
      {"b", "/rooted", "/b//rooted"},
      {"b", "test$file.text", "/b/test%24file.text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePath(c.bucket, c.key), c.want)
        << "bucket \"" << c.bucket << "\" key \"" << c.key << "\"";
  }
}

TEST(CanonicalQueryTest, Table) {
  struct Case {
    std::string name;
    Query query;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"value-less", {{"lifecycle", ""}}, "lifecycle="},
      {"sorted by name", {{"prefix", "J"}, {"max-keys", "2"}}, "max-keys=2&prefix=J"},
      {"same name sorted by value", {{"a", "2"}, {"a", "1"}, {"a", "10"}}, "a=1&a=10&a=2"},
      {"slash and space encoded", {{"k", "a/b c"}}, "k=a%2Fb%20c"},
      // Sorting is on the encoded names: "%C3%BC" before "_".
      {"sorted after encoding", {{"_", ""}, {"\xC3\xBC", ""}}, "%C3%BC=&_="},
      {"case-sensitive order", {{"b", "1"}, {"B", "1"}}, "B=1&b=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalQuery(c.query), c.want) << c.name;
}

TEST(HashTest, Sha256AndHex) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0xff};
  EXPECT_EQ(HexEncode(bytes, sizeof bytes), "000ff0ff");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The incremental form agrees with the one-shot one, across uneven
  // chunks, and starts over after each digest.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919) + ",";
  Sha256 h;
  for (size_t pos = 0, step = 1; pos < big.size(); pos += step, step = step * 3 % 65521 + 1) {
    h.Update(big.data() + pos, std::min(step, big.size() - pos));
  }
  EXPECT_EQ(h.HexDigest(), Sha256Hex(big));
  h.Update("abc", 3);
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  EXPECT_EQ(h.HexDigest(), Sha256Hex(""));
}

TEST(AmzDateTest, Table) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "19700101T000000Z"},          {kSuiteTime, "20150830T123600Z"},
      {951782400, "20000229T000000Z"},  {1709251199, "20240229T235959Z"},
      {2147483648, "20380119T031408Z"}, {-1, "19691231T235959Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(AmzDate(t), want) << "unix time " << t;
}

// ---------------------------------------------------------------------------
// What SignV4 adds and how it treats the path.

SigningRequest BasicRequest() {
  SigningRequest r;
  r.method = "GET";
  r.encoded_path = EncodePath("bucket", "a//b/../c/./d");
  r.headers = {{"Host", "localhost:9000"}};
  r.payload_hash = Sha256Hex("");
  return r;
}

TEST(SignV4Test, PathIsNeverNormalised) {
  const SigningResult r = SignV4(BasicRequest(), kSuiteCreds, "us-east-1", "s3", kSuiteTime);
  const auto lines = SplitLines(r.canonical_request);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "/bucket/a//b/../c/./d");
}

TEST(SignV4Test, AddedHeaders) {
  Credentials with_token = kSuiteCreds;
  with_token.session_token = "token/with+chars==";
  struct Case {
    std::string name;
    Credentials creds;
    HeaderList extra;  // caller headers besides Host
    std::vector<std::string> want_added;
    std::string want_signed;
  };
  const Case cases[] = {
      {"no token",
       kSuiteCreds,
       {},
       {"X-Amz-Date", "X-Amz-Content-Sha256", "Authorization"},
       "host;x-amz-content-sha256;x-amz-date"},
      {"session token",
       with_token,
       {},
       {"X-Amz-Date", "X-Amz-Content-Sha256", "X-Amz-Security-Token", "Authorization"},
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
      {"caller set the payload hash header",
       kSuiteCreds,
       {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
       {"X-Amz-Date", "Authorization"},
       "host;x-amz-content-sha256;x-amz-date"},
  };
  for (const auto& c : cases) {
    SigningRequest req = BasicRequest();
    req.headers.insert(req.headers.end(), c.extra.begin(), c.extra.end());
    if (!c.extra.empty()) req.payload_hash = "UNSIGNED-PAYLOAD";
    const SigningResult r = SignV4(req, c.creds, "us-east-1", "s3", kSuiteTime);

    std::vector<std::string> names;
    for (const auto& h : r.added_headers) names.push_back(h.first);
    EXPECT_EQ(names, c.want_added) << c.name;
    for (const auto& [name, value] : r.added_headers) {
      std::string want;
      if (name == "X-Amz-Date") want = "20150830T123600Z";
      if (name == "X-Amz-Content-Sha256") want = req.payload_hash;
      if (name == "X-Amz-Security-Token") want = c.creds.session_token;
      if (name == "Authorization") want = r.authorization;
      EXPECT_EQ(value, want) << c.name << ": " << name;
    }
    const auto lines = SplitLines(r.canonical_request);
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[lines.size() - 2], c.want_signed) << c.name;
    EXPECT_EQ(lines.back(), req.payload_hash) << c.name;
    // Each signed header appears once in the canonical block.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.rfind("x-amz-content-sha256:", 0) == 0; }),
              1)
        << c.name;
    EXPECT_NE(r.authorization.find("SignedHeaders=" + c.want_signed + ", Signature=" + r.signature),
              std::string::npos)
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Differential test against botocore's S3SigV4Auth (tests/tools/botocore_sign.py).

struct DiffCase {
  std::string name;
  std::string method = "GET";
  std::string host = "s3.example.com";
  std::string bucket = "bucket";
  std::string key;
  Query query;
  HeaderList headers;
  std::string body;
  bool unsigned_payload = false;
  std::string token;
  std::string region = "us-east-1";
  int64_t time = kSuiteTime;
};

std::vector<DiffCase> DiffCases() {
  std::vector<DiffCase> cases;
  auto add = [&](std::string name, auto fill) {
    DiffCase c;
    c.name = std::move(name);
    fill(c);
    cases.push_back(std::move(c));
  };
  add("reserved_chars_in_key", [](DiffCase& c) { c.key = "a+b=c*d~e!'()@,;:$&"; });
  add("space_in_key", [](DiffCase& c) { c.key = "my photo (1).jpg"; });
  add("unicode_key",
      [](DiffCase& c) { c.key = "dossier/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt"; });
  add("double_slash_and_dots", [](DiffCase& c) { c.key = "a//b/../c/./d/.."; });
  add("leading_slash_key", [](DiffCase& c) { c.key = "/rooted"; });
  add("service_root_empty_value", [](DiffCase& c) {
    c.bucket = "";
    c.query = {{"globalConfig", ""}};
  });
  add("duplicate_query_names", [](DiffCase& c) {
    c.query = {{"tag", "b"}, {"tag", "a"}, {"tag", "A"}, {"acl", ""}};
  });
  add("list_objects", [](DiffCase& c) {
    c.query = {
        {"list-type", "2"}, {"prefix", "dir/sub dir/"}, {"delimiter", "/"}, {"max-keys", "1000"}};
  });
  add("awkward_query_values", [](DiffCase& c) {
    c.query = {{"prefix", "a+b&c=d/\xC3\xA9~*"},
               {"continuation-token", "1/2+3=="},
               {"_", ""},
               {"\xC3\xBC", "x"}};
  });
  add("non_default_port", [](DiffCase& c) {
    c.host = "127.0.0.1:9000";
    c.key = "k";
  });
  add("session_token", [](DiffCase& c) {
    c.key = "k";
    c.token = "FQoGZXIvYXdzE//////////wEaDJ+/tok==";
  });
  add("put_with_body", [](DiffCase& c) {
    c.method = "PUT";
    c.key = "notes/today.txt";
    c.body = "Welcome to Amazon S3.\n\xE2\x9C\x93\n";
    c.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"x-amz-meta-Note", "  spaced   out\t\tvalue "},
                 {"X-Amz-Storage-Class", "STANDARD_IA"}};
  });
  add("unsigned_payload", [](DiffCase& c) {
    c.method = "PUT";
    c.key = "big.bin";
    c.body = "not hashed";
    c.unsigned_payload = true;
  });
  add("copy_source", [](DiffCase& c) {
    c.method = "PUT";
    c.key = "dst key";
    c.headers = {{"x-amz-copy-source", "/src-bucket/a%20b.txt"},
                 {"x-amz-metadata-directive", "COPY"}};
  });
  add("other_region_and_time", [](DiffCase& c) {
    c.method = "HEAD";
    c.key = "k";
    c.region = "eu-central-1";
    c.time = 1709251199;
  });
  add("delete_with_version", [](DiffCase& c) {
    c.method = "DELETE";
    c.key = "k";
    c.query = {{"versionId", "3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo"}};
  });
  return cases;
}

const Credentials kDiffCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             ""};

nlohmann::json DiffCaseJson(const DiffCase& c) {
  nlohmann::json j;
  j["method"] = c.method;
  j["scheme"] = "http";
  j["host"] = c.host;
  j["bucket"] = c.bucket;
  j["key"] = c.key;
  j["query"] = nlohmann::json::array();
  for (const auto& [n, v] : c.query) j["query"].push_back({n, v});
  j["headers"] = nlohmann::json::array();
  for (const auto& [n, v] : c.headers) j["headers"].push_back({n, v});
  j["body"] = c.body;
  j["unsigned_payload"] = c.unsigned_payload;
  j["access_key"] = kDiffCreds.access_key_id;
  j["secret_key"] = kDiffCreds.secret_access_key;
  j["token"] = c.token;
  j["region"] = c.region;
  j["time"] = c.time;
  return j;
}

// Runs the botocore signer over the cases; fails (never skips) when python3
// or botocore is missing.
std::optional<nlohmann::json> RunBotocore(const std::vector<DiffCase>& cases, std::string* error) {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) input.push_back(DiffCaseJson(c));
  const fs::path dir = fs::temp_directory_path() / ("rerizad-signer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in_file = dir / "in.json";
  const fs::path err_file = dir / "err.txt";
  std::ofstream(in_file) << input.dump();
  const std::string script = std::string(RERIZAD_SOURCE_DIR) + "/tests/tools/botocore_sign.py";
  const std::string cmd = "python3 '" + script + "' < '" + in_file.string() + "' 2> '" +
                          err_file.string() + "'";
  std::string output;
  int status = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    status = ::pclose(p);
  }
  const std::string stderr_text = ReadOrEmpty(err_file);
  fs::remove_all(dir);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "`" + cmd + "` failed (status " + std::to_string(status) + "): " + stderr_text;
    return std::nullopt;
  }
  auto out = nlohmann::json::parse(output, nullptr, false);
  if (out.is_discarded() || !out.is_array() || out.size() != cases.size()) {
    *error = "unexpected botocore output: " + output + stderr_text;
    return std::nullopt;
  }
  return out;
}

TEST(BotocoreDiffTest, SameCanonicalRequestAndSignature) {
  const auto cases = DiffCases();
  std::string error;
  const auto want = RunBotocore(cases, &error);
  ASSERT_TRUE(want) << error;
  for (size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& c = cases[i];
    const auto& w = (*want)[i];
    SigningRequest req;
    req.method = c.method;
    req.encoded_path = EncodePath(c.bucket, c.key);
    req.query = c.query;
    req.headers = c.headers;
    req.headers.emplace_back("Host", c.host);
    req.payload_hash = c.unsigned_payload ? "UNSIGNED-PAYLOAD" : Sha256Hex(c.body);
    Credentials creds = kDiffCreds;
    creds.session_token = c.token;
    const SigningResult r = SignV4(req, creds, c.region, "s3", c.time);
    EXPECT_EQ(req.encoded_path, w.value("path", "")) << c.name;
    EXPECT_EQ(r.canonical_request, w.value("canonical_request", "")) << c.name;
    EXPECT_EQ(r.string_to_sign, w.value("string_to_sign", "")) << c.name;
    EXPECT_EQ(r.authorization, w.value("authorization", "")) << c.name;
  }
}

}  // namespace
}  // namespace rerizad::storage
