// The signer against the published SigV4 test vectors (tests/data/sigv4-vectors).
#include "storage/signer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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

const fs::path kVectorDir = fs::path(RERIZAD_VECTOR_DIR);
const fs::path kSuiteDir = kVectorDir / "aws-sig-v4-test-suite";
const fs::path kCAuthDir = kVectorDir / "aws-c-auth-v4";
const fs::path kS3Examples = kVectorDir / "s3-examples.txt";

std::string Join(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An HTTP request as the vector files write it: raw (unencoded) target,
// "Name:value" headers with obsolete line folding (a continuation line is
// joined to the previous value with a space), a blank line, the body.
struct HttpRequest {
  std::string method;
  std::string raw_path;
  std::string encoded_path;
  Query query;
  HeaderList headers;
  std::string body;
};

std::optional<HttpRequest> ParseHttpRequest(const std::vector<std::string>& lines,
                                            std::string* error) {
  if (lines.empty()) {
    *error = "empty request";
    return std::nullopt;
  }
  HttpRequest req;
  const std::string& first = lines[0];
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) {
    *error = "bad request line";
    return std::nullopt;
  }
  req.method = first.substr(0, sp1);
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t qmark = target.find('?');
  req.raw_path = target.substr(0, qmark);
  if (req.raw_path.empty() || req.raw_path[0] != '/') req.raw_path.insert(0, "/");
  req.encoded_path = UriEncode(PercentDecode(req.raw_path), true);
  if (qmark != std::string::npos) {
    std::string_view rest = std::string_view(target).substr(qmark + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      req.query.emplace_back(
          PercentDecode(pair.substr(0, eq)),
          eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1)));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  size_t i = 1;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    if ((line[0] == ' ' || line[0] == '\t') && !req.headers.empty()) {
      req.headers.back().second += " " + line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      *error = "bad header line " + std::to_string(i + 1);
      return std::nullopt;
    }
    req.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  if (i < lines.size()) req.body = Join(lines, i + 1, lines.size());
  return req;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Removes every header of the name and returns the last value.
std::optional<std::string> TakeHeader(HeaderList* headers, const std::string& lower_name) {
  std::optional<std::string> value;
  for (auto it = headers->begin(); it != headers->end();) {
    if (Lower(it->first) == lower_name) {
      std::string v = it->second;
      const size_t b = v.find_first_not_of(" \t");
      value = b == std::string::npos ? "" : v.substr(b, v.find_last_not_of(" \t") - b + 1);
      it = headers->erase(it);
    } else {
      ++it;
    }
  }
  return value;
}

std::string TestName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

int64_t UnixTime(const std::string& rfc3339) {
  const auto t = ParseRfc3339(rfc3339);
  return t ? t->unix_seconds : -1;
}

// Whether path normalisation would change the path: an empty, "." or ".."
// segment anywhere but a trailing empty one.
bool NormalisingChanges(const std::string& path) {
  std::vector<std::string> segs;
  size_t pos = 1;
  while (true) {
    const size_t slash = path.find('/', pos);
    segs.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "." || segs[i] == ".." || (segs[i].empty() && i + 1 < segs.size())) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The AWS Signature Version 4 test suite (2015): .req -> .creq .sts .authz.

struct VectorCase {
  std::string name;
  fs::path dir;
  std::string skip;  // reason, when the case does not apply to S3
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

std::vector<VectorCase> SuiteCases() {
  std::vector<VectorCase> cases;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kSuiteDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".req") continue;
    VectorCase c{it->path().stem().string(), it->path().parent_path(), ""};
    const std::string rel = fs::relative(c.dir, kSuiteDir).string();
    if (c.name == "get-header-value-multiline") {
      c.skip =
          "expects folded header lines signed as comma-separated values, unlike an obs-fold "
          "(the aws-c-auth case of the same name runs)";
    } else if (c.name == "post-sts-header-after") {
      c.skip = "leaves the session token unsigned; S3 requests always sign it";
    }
    cases.push_back(c);
  }
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return cases;
}

class SigV4SuiteTest : public testing::TestWithParam<VectorCase> {};

TEST_P(SigV4SuiteTest, Signs) {
  const VectorCase& c = GetParam();
  if (!c.skip.empty()) GTEST_SKIP() << c.name << ": " << c.skip;
  const auto text = ReadFile(c.dir / (c.name + ".req"));
  ASSERT_TRUE(text) << c.name << ": cannot read .req";
  std::string error;
  auto req = ParseHttpRequest(SplitLines(*text), &error);
  ASSERT_TRUE(req) << c.name << ": " << error;

  // The files carry X-Amz-Date and the token as headers; the signer adds
  // both itself.
  EXPECT_EQ(TakeHeader(&req->headers, "x-amz-date"), "20150830T123600Z") << c.name;
  Credentials creds = kSuiteCreds;
  if (auto token = TakeHeader(&req->headers, "x-amz-security-token")) creds.session_token = *token;

  const SigningRequest sr{req->method, req->encoded_path, req->query, req->headers,
                          Sha256Hex(req->body)};
  const SigningResult r = SignV4(sr, creds, "us-east-1", "service", kSuiteTime);
  const std::string want_creq = ReadOrEmpty(c.dir / (c.name + ".creq"));
  if (NormalisingChanges(req->raw_path)) {
    // These cases expect a normalised path, which S3 must not do: check the
    // opposite, that the path stays as sent.
    const auto got = SplitLines(r.canonical_request);
    const auto normalised = SplitLines(want_creq);
    ASSERT_GE(got.size(), 2u) << c.name;
    ASSERT_GE(normalised.size(), 2u) << c.name;
    EXPECT_EQ(got[1], req->encoded_path) << c.name;
    EXPECT_NE(got[1], normalised[1]) << c.name;
    return;
  }
  EXPECT_EQ(r.canonical_request, want_creq) << c.name;
  EXPECT_EQ(r.string_to_sign, ReadOrEmpty(c.dir / (c.name + ".sts"))) << c.name;
  EXPECT_EQ(r.authorization, ReadOrEmpty(c.dir / (c.name + ".authz"))) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, SigV4SuiteTest, testing::ValuesIn(SuiteCases()),
                         [](const auto& param) { return TestName(param.param.name); });

// ---------------------------------------------------------------------------
// aws-c-auth's signing suite, header signing: request.txt + context.json ->
// header-canonical-request.txt, header-string-to-sign.txt,
// header-signature.txt and the Authorization of header-signed-request.txt.

std::vector<VectorCase> CAuthCases() {
  std::vector<VectorCase> cases;
  std::error_code ec;
  for (fs::directory_iterator it(kCAuthDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) cases.push_back({it->path().filename().string(), it->path(), ""});
  }
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return cases;
}

class CAuthSuiteTest : public testing::TestWithParam<VectorCase> {};

TEST_P(CAuthSuiteTest, SignsHeaders) {
  const VectorCase& c = GetParam();
  const auto context_text = ReadFile(c.dir / "context.json");
  ASSERT_TRUE(context_text) << c.name << ": cannot read context.json";
  const auto context = nlohmann::json::parse(*context_text, nullptr, false);
  ASSERT_FALSE(context.is_discarded()) << c.name << ": bad context.json";
  const auto text = ReadFile(c.dir / "request.txt");
  ASSERT_TRUE(text) << c.name << ": cannot read request.txt";
  std::string error;
  auto req = ParseHttpRequest(SplitLines(*text), &error);
  ASSERT_TRUE(req) << c.name << ": " << error;

  if (context.value("omit_session_token", false)) {
    GTEST_SKIP() << c.name << ": leaves the session token unsigned; S3 requests always sign it";
  }
  if (context.value("normalize", true) && NormalisingChanges(req->raw_path)) {
    GTEST_SKIP() << c.name << ": expects the path normalised; S3 never normalises "
                 << "(the -unnormalized case runs instead)";
  }

  const auto& cj = context["credentials"];
  const Credentials creds{cj.value("access_key_id", ""), cj.value("secret_access_key", ""),
                          cj.value("token", "")};
  const int64_t when = UnixTime(context.value("timestamp", ""));
  ASSERT_GE(when, 0) << c.name;
  const std::string payload_hash = Sha256Hex(req->body);
  // "sign_body" asks for the payload hash header, which only S3 gets by
  // default.
  if (context.value("sign_body", false))
    req->headers.emplace_back("X-Amz-Content-Sha256", payload_hash);

  const SigningRequest sr{req->method, req->encoded_path, req->query, req->headers, payload_hash};
  const SigningResult r =
      SignV4(sr, creds, context.value("region", ""), context.value("service", ""), when);
  EXPECT_EQ(r.canonical_request, ReadOrEmpty(c.dir / "header-canonical-request.txt")) << c.name;
  EXPECT_EQ(r.string_to_sign, ReadOrEmpty(c.dir / "header-string-to-sign.txt")) << c.name;
  EXPECT_EQ(r.signature, ReadOrEmpty(c.dir / "header-signature.txt")) << c.name;

  std::string want_auth;
  for (const auto& line : SplitLines(ReadOrEmpty(c.dir / "header-signed-request.txt"))) {
    if (line.rfind("Authorization:", 0) == 0)
      want_auth = line.substr(std::string("Authorization:").size());
  }
  EXPECT_EQ(r.authorization, want_auth) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, CAuthSuiteTest, testing::ValuesIn(CAuthCases()),
                         [](const auto& param) { return TestName(param.param.name); });

// ---------------------------------------------------------------------------
// The S3 worked examples: header-signed ones run, the presigned one is
// skipped (this client does not presign).

struct S3Example {
  std::string name;
  std::string title;
  std::vector<std::string> request;  // lines of the HTTP request
  std::string canonical_request, string_to_sign, signature, authorization;
};

void PrintTo(const S3Example& ex, std::ostream* os) { *os << ex.name; }

std::vector<S3Example> S3Examples() {
  std::vector<S3Example> out;
  const auto lines = SplitLines(ReadOrEmpty(kS3Examples));
  // Block name -> lines, between "-- Name --" markers; a block ends at the
  // next marker, a "(recomputed ..." note or the next example.
  auto block_end = [&](size_t i) {
    while (i < lines.size() && lines[i].rfind("-- ", 0) != 0 &&
           lines[i].rfind("(recomputed", 0) != 0 && lines[i].rfind("==== ", 0) != 0) {
      ++i;
    }
    return i;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("==== Example ", 0) == 0) {
      S3Example ex;
      ex.title = lines[i];
      ex.name = "example_";
      for (size_t k = 13;
           k < lines[i].size() && std::isdigit(static_cast<unsigned char>(lines[i][k])); ++k) {
        ex.name.push_back(lines[i][k]);
      }
      out.push_back(ex);
      continue;
    }
    if (out.empty() || lines[i].rfind("-- ", 0) != 0) continue;
    const std::string marker = lines[i];
    size_t end = block_end(i + 1);
    size_t last = end;
    while (last > i + 1 && lines[last - 1].empty()) --last;
    S3Example& ex = out.back();
    const std::string body = Join(lines, i + 1, last);
    if (marker.find("HTTP request") != std::string::npos) {
      ex.request.assign(lines.begin() + static_cast<long>(i) + 1,
                        lines.begin() + static_cast<long>(last));
    } else if (marker == "-- CanonicalRequest --") {
      ex.canonical_request = body;
    } else if (marker == "-- StringToSign --") {
      ex.string_to_sign = body;
    } else if (marker == "-- Signature --") {
      ex.signature = body;
    } else if (marker == "-- Authorization --") {
      ex.authorization = body;
    }
    i = end - 1;
  }
  return out;
}

class S3ExampleTest : public testing::TestWithParam<S3Example> {};

TEST_P(S3ExampleTest, Signs) {
  const S3Example& ex = GetParam();
  if (ex.title.find("presigned") != std::string::npos) {
    GTEST_SKIP() << ex.name << ": query-string (presigned) signing, which this client does not do";
  }
  std::string error;
  auto req = ParseHttpRequest(ex.request, &error);
  ASSERT_TRUE(req) << ex.name << ": " << error;
  // The doc's request shows the headers the signer adds; drop them and
  // check the signer puts the same values back.
  TakeHeader(&req->headers, "authorization");
  EXPECT_EQ(TakeHeader(&req->headers, "x-amz-date"), "20130524T000000Z") << ex.name;
  const std::string payload_hash = Sha256Hex(req->body);
  EXPECT_EQ(TakeHeader(&req->headers, "x-amz-content-sha256"), payload_hash) << ex.name;

  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const SigningRequest sr{req->method, req->encoded_path, req->query, req->headers, payload_hash};
  const SigningResult r = SignV4(sr, creds, "us-east-1", "s3", UnixTime("2013-05-24T00:00:00Z"));
  EXPECT_EQ(r.canonical_request, ex.canonical_request) << ex.name;
  EXPECT_EQ(r.string_to_sign, ex.string_to_sign) << ex.name;
  EXPECT_EQ(r.signature, ex.signature) << ex.name;
  // The S3 guide separates the Authorization fields with "," alone, the
  // other suites (and this signer) with ", "; S3 takes both.
  std::string auth = r.authorization;
  for (size_t p; (p = auth.find(", ")) != std::string::npos;) auth.erase(p + 1, 1);
  EXPECT_EQ(auth, ex.authorization) << ex.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, S3ExampleTest, testing::ValuesIn(S3Examples()),
                         [](const auto& param) { return param.param.name; });

// The vector sets are all there: a missing file must not shrink the runs
// above to nothing.
TEST(VectorFilesTest, AllSetsPresent) {
  EXPECT_EQ(SuiteCases().size(), 31u) << kSuiteDir;
  EXPECT_EQ(CAuthCases().size(), 38u) << kCAuthDir;
  const auto examples = S3Examples();
  ASSERT_EQ(examples.size(), 5u) << kS3Examples;
  for (const auto& ex : examples) {
    EXPECT_FALSE(ex.request.empty() || ex.canonical_request.empty() || ex.string_to_sign.empty() ||
                 ex.signature.empty() || ex.authorization.empty())
        << ex.name << " incompletely parsed";
  }
}

}  // namespace
}  // namespace rerizad::storage
