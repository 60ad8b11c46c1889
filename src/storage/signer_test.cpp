#include "storage/signer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace rerizad::storage {
namespace {

namespace fs = std::filesystem;
using Query = std::vector<std::pair<std::string, std::string>>;

const fs::path kVectorDir = fs::path(RERIZAD_VECTOR_DIR);
const fs::path kSuiteDir = kVectorDir / "aws-sig-v4-test-suite";
const fs::path kCAuthDir = kVectorDir / "aws-c-auth-v4";
const fs::path kS3Examples = kVectorDir / "s3-examples.txt";

// 2015-08-30T12:36:00Z, the signing time of both generic suites.
constexpr int64_t kSuiteTime = 1440938160;
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadOrEmpty(const fs::path& path) { return ReadFile(path).value_or(""); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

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
