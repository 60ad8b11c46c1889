/*
 * Drives a storage Client against an in-process loopback HTTP server that plays scripted replies,
 * then checks both the Result handed back and the requests the server recorded. Replies have to be
 * scripted before the call that consumes them, and a server's request record keeps growing, so
 * tests that reuse the fixture's server count from earlier calls while others start a local server
 * per case. Signatures are checked by rebuilding the signing input from the recorded request and
 * signing it again with the same test credentials. That works because the client's clock is fixed
 * and the fixture exports those credentials through the environment.
 */
#include "storage/client.h"
#include "storage/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "storage/client_test_server.h"
#include "storage/signer.h"
#include "storage/storage_error.h"

namespace rerizad::storage {
namespace {

using testserver::ClosedPort;
using testserver::LoopbackServer;
using testserver::RecordedRequest;
using testserver::Reply;
using testserver::ScriptedReply;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
// The fixture exports these three values and ExpectSignatureMatchesWireAt signs with them again,
// so both sides have to share them. The debug dump test also searches its output for the secret
// and the token.
const char kAccessKey[] = "AKIDCLIENTTEST";
const char kSecretKey[] = "sEbMuR/bOm+zPjVtB1366480233yccfwnFKMO";
const char kSessionToken[] = "SeSsIoNtOkEn//client+test==";

// The arguments go into the XML without escaping, so they must not contain characters such as '<'
// or '&'.
std::string ErrorDoc(const std::string& code, const std::string& message,
                     const std::string& request_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>" + request_id + "</RequestId></Error>";
}

// Turns %XX back into bytes and leaves '+' as a plus, as the request targets here write a space as
// %20. A '%' followed by two characters that do not start with a hex digit makes std::stoi throw.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters have to follow the '%'. In "%2F" the size is 3 and i is 0, so 2 < 3 holds and
    // '/' comes out; in "%2" the test fails and the text is copied as it stands.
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
std::string AuthField(const std::string& authorization, const std::string& name) {
  // Takes the first match of the name with its '=' attached, so "Signature" does not match inside
  // "SignedHeaders=". An absent name gives an empty string.
  size_t at = authorization.find(name + "=");
  if (at == std::string::npos) return "";
  size_t begin = at + name.size() + 1;
  // The last field of the header has no comma behind it, so its value runs to the end of the
  // string.
  size_t end = authorization.find(',', begin);
  return authorization.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Signs the request exactly as the server received it and compares the
// result with the signature it carried: whatever was signed was also sent.
void ExpectSignatureMatchesWireAt(const RecordedRequest& req, const std::string& region,
                                  int64_t unix_time) {
  std::string auth = req.Header("Authorization");
  // A failing ASSERT here leaves this helper only; the calling test goes on with its next
  // statement.
  ASSERT_FALSE(auth.empty());
  SigningRequest sreq;
  sreq.method = req.method;
  size_t q = req.target.find('?');
  // The path stays percent-encoded as sent, while query names and values below are decoded before
  // they are handed to the signer. Without '?' q is npos and the whole target is the path.
  sreq.encoded_path = req.target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = req.target.substr(q + 1);
    size_t pos = 0;
    // The bound is <= so that an empty last part still counts: "a=1&" gives the pair a/1 and then
    // an empty pair. The loop ends because the final part sets amp to query.size(), which moves
    // pos one past it.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string part = query.substr(pos, amp - pos);
      // A part such as "globalConfig=" has '=' as its last character, so the value is an empty
      // substring. A part without '=' becomes a name with an empty value.
      size_t eq = part.find('=');
      sreq.query.emplace_back(PercentDecode(part.substr(0, eq)),
                              eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1)));
      pos = amp + 1;
    }
  }
  // Only headers named as signed are passed on, since others on the wire, such as ones added by
  // the HTTP library, do not enter the signature.
  std::string signed_names = AuthField(auth, "SignedHeaders");
  size_t pos = 0;
  while (pos < signed_names.size()) {
    size_t semi = signed_names.find(';', pos);
    if (semi == std::string::npos) semi = signed_names.size();
    std::string name = signed_names.substr(pos, semi - pos);
    // Moving on before the skip below matters: a continue with the old pos would look at the same
    // name forever.
    pos = semi + 1;
    // The signer adds these three itself.
    if (name == "x-amz-date" || name == "x-amz-content-sha256" || name == "x-amz-security-token")
      continue;
    ASSERT_TRUE(req.HasHeader(name)) << "signed but not sent: " << name;
    sreq.headers.emplace_back(name, req.Header(name));
  }
  sreq.payload_hash = req.Header("x-amz-content-sha256");
  if (sreq.payload_hash == "UNSIGNED-PAYLOAD") {
    // An object body goes unsigned under a signed Content-MD5 of its bytes.
    Md5 md5;
    md5.Update(req.body.data(), req.body.size());
    EXPECT_EQ(req.Header("content-md5"), Base64Encode(md5.Digest()));
    EXPECT_NE(signed_names.find("content-md5"), std::string::npos) << signed_names;
  } else {
    // The hash header is compared with the bytes that arrived, so an empty body must carry the
    // hash of the empty string.
    EXPECT_EQ(sreq.payload_hash, Sha256Hex(req.body));
  }
  Credentials creds{kAccessKey, kSecretKey, kSessionToken};
  // The time has to be the one the client signed with, which after a clock correction is the
  // server's time and not kNow. On a mismatch the canonical request is printed, to be compared
  // with what the client signed.
  SigningResult expected = SignV4(sreq, creds, region, "s3", unix_time);
  EXPECT_EQ(AuthField(auth, "Signature"), expected.signature) << expected.canonical_request;
}

void ExpectSignatureMatchesWire(const RecordedRequest& req, const std::string& region) {
  ExpectSignatureMatchesWireAt(req, region, kNow);
}

// Google Test builds a new fixture object for each test, so the server member starts with no
// recorded requests and no accepted connections. The credentials live in the process environment,
// which is shared, so tests in one process must not run in parallel threads.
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

  // Gives the settings the tests start from; those with a server of their own replace the endpoint
  // afterwards. The constant clock makes dates and signatures repeatable, and the short limits
  // keep a broken connection from holding up the run for long.
  ClientOptions Options() const {
    ClientOptions o;
    o.endpoint = server.url();
    o.region = "cn-east-1";
    o.home = "/nonexistent-home-for-client-tests";
    o.clock = [] { return kNow; };
    o.connect_timeout_seconds = 5;
    o.low_speed_seconds = 5;
    return o;
  }

  LoopbackServer server;
};

// Both fields are set even when the argument is empty, which validation reports differently from a
// field that was left unset.
HeadObjectInput Head(const std::string& bucket, const std::string& key) {
  HeadObjectInput in;
  in.Bucket = bucket;
  in.Key = key;
  return in;
}

// Checks the exact request target, the fixed headers and the signature together, because a path
// encoded one way for signing and another way for sending would be refused by a real service.
TEST_F(ClientTest, RequestLinePathEncodingHostAndSignature) {
  struct Case {
    std::string endpoint_path;
    std::string bucket, key;
    std::string target;
  };
  // Bytes outside the unreserved set are encoded one by one while '/' is kept: "a b+c=d*~" becomes
  // "a%20b%2Bc%3Dd%2A~", and the two bytes D1 84 become "%D1%84". Empty, "." and ".." segments
  // have to survive, as they are part of the object key and collapsing them would name another
  // object. The trailing slash of "/base/" must not be doubled before the bucket.
  const std::vector<Case> cases = {
      {"", "bkt", "plain.txt", "/bkt/plain.txt"},
      {"", "bkt", "a b+c=d*~/x//y/../z", "/bkt/a%20b%2Bc%3Dd%2A~/x//y/../z"},
      {"", "bkt", "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE/\xC3\xA9 1.txt",
       "/bkt/%D1%84%D0%BE%D1%82%D0%BE/%C3%A9%201.txt"},
      {"", "bkt", "./lead/", "/bkt/./lead/"},
      {"/base/", "bkt", "k", "/base/bkt/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url() + c.endpoint_path;
    Client client(o);
    // A HEAD reply may announce a length without carrying a body, so the 3 checked below can come
    // from the header alone and the client must not wait for three bytes.
    local.Script({Reply(200, "OK", {{"Content-Length", "3"}, {"ETag", "\"e\""}}, "", false)});
    Result<HeadObjectOutput> r = client.HeadObject(Head(c.bucket, c.key));
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_EQ(r->ContentLength, 3);
    auto reqs = local.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(local.port()));
    EXPECT_EQ(reqs[0].Header("X-Amz-Date"), "20231114T221320Z");
    EXPECT_EQ(reqs[0].Header("X-Amz-Security-Token"), kSessionToken);
    EXPECT_EQ(reqs[0].Header("User-Agent"), "rerizad/1.0.0");
    EXPECT_FALSE(reqs[0].HasHeader("Expect"));
    // The scope is built from the access key, the day of kNow in UTC, the configured region and
    // the service name.
    EXPECT_NE(reqs[0]
                  .Header("Authorization")
                  .find("Credential=AKIDCLIENTTEST/20231114/cn-east-1/s3/aws4_request"),
              std::string::npos);
    ExpectSignatureMatchesWire(reqs[0], "cn-east-1");
  }
}

TEST_F(ClientTest, ListObjectsSendsEverySetParameterAndDecodesTheListing) {
  const std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name>"
      "<IsTruncated>true</IsTruncated><NextMarker>b/2</NextMarker>"
      "<Contents><Key>b/1</Key><Size>12</Size></Contents>"
      "<CommonPrefixes><Prefix>b/c/</Prefix></CommonPrefixes></ListBucketResult>";
  struct Case {
    ListObjectsInput in;
    std::string target;
  };
  // Set-but-empty differs from unset: an empty Prefix and Marker are sent as "prefix=" and
  // "marker=", and MaxKeys 0 is sent as "max-keys=0". Treating empty or zero as absent would drop
  // them from the query.
  ListObjectsInput empty_values;
  empty_values.Bucket = "bkt";
  empty_values.Prefix = "";
  empty_values.Delimiter = "/";
  empty_values.Marker = "";
  empty_values.MaxKeys = 0;
  ListObjectsInput none;
  none.Bucket = "bkt";
  // Starts from a copy, so the "/" delimiter is carried over and only the other fields change.
  ListObjectsInput all = empty_values;
  all.Prefix = "a b/";
  all.Marker = "a b/\xC3\xA9";
  all.MaxKeys = 1000;
  all.EncodingType = "url";
  // The expected queries are in name order. With just a bucket set, encoding-type=url is still
  // sent, because the client adds it when the caller has not chosen an encoding.
  const std::vector<Case> cases = {
      {empty_values, "/bkt?delimiter=%2F&encoding-type=url&marker=&max-keys=0&prefix="},
      {none, "/bkt?encoding-type=url"},
      {all,
       "/bkt?delimiter=%2F&encoding-type=url&marker=a%20b%2F%C3%A9&max-keys=1000&prefix=a%20b%2F"},
  };
  Client client(Options());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    server.Script({Reply(200, "OK", {{"Content-Type", "application/xml"}}, listing)});
    Result<ListObjectsOutput> r = client.ListObjects(cases[i].in);
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    ASSERT_TRUE(r->Contents.has_value());
    ASSERT_EQ(r->Contents->size(), 1u);
    EXPECT_EQ(r->Contents->at(0).Key, "b/1");
    EXPECT_EQ(r->IsTruncated, true);
    EXPECT_EQ(r->NextMarker, "b/2");
    auto reqs = server.Requests();
    // The fixture's server is shared by the loop, so case i is found at index i of the record, and
    // the count shows that no case sent more than one request.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, cases[i].target);
    ExpectSignatureMatchesWire(reqs[i], "cn-east-1");
  }
}

TEST_F(ClientTest, ListObjectsAsksForUrlEncodedNamesAndDecodesThem) {
  // A listing of keys that XML 1.0 cannot carry as they are.
  const std::string encoded =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult><Name>bkt</Name><Prefix>c%2F</Prefix><Marker>c%2Fa%01</Marker>"
      "<NextMarker>c%2Fline%0Abreak</NextMarker><Delimiter>%2F</Delimiter>"
      "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
      "<Contents><Key>c%2Fctl%01key+x</Key></Contents>"
      "<Contents><Key>c%2Fline%0Abreak</Key></Contents>"
      "<CommonPrefixes><Prefix>c%2Fdir%02%2F</Prefix></CommonPrefixes></ListBucketResult>";
  ListObjectsInput in;
  in.Bucket = "bkt";
  in.Delimiter = "/";
  // The control byte 0x01 has no legal form in XML 1.0 but can be sent in a query, where it is
  // expected as %01.
  in.Marker = "c/a\x01";
  in.Prefix = "c/";
  Client client(Options());
  server.Script({Reply(200, "OK", {{"Content-Type", "application/xml"}}, encoded)});
  Result<ListObjectsOutput> r = client.ListObjects(in);
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ(r->Prefix, "c/");
  EXPECT_EQ(r->Marker, "c/a\x01");
  EXPECT_EQ(r->NextMarker, "c/line\nbreak");
  EXPECT_EQ(r->Delimiter, "/");
  ASSERT_TRUE(r->Contents.has_value());
  ASSERT_EQ(r->Contents->size(), 2u);
  // In a listing a '+' stands for a space, so "c%2Fctl%01key+x" turns into "c/ctl", byte 0x01,
  // "key x". PercentDecode above does not follow that rule and could not be used here.
  EXPECT_EQ((*r->Contents)[0].Key, "c/ctl\x01key x");
  EXPECT_EQ((*r->Contents)[1].Key, "c/line\nbreak");
  ASSERT_TRUE(r->CommonPrefixes.has_value());
  EXPECT_EQ((*r->CommonPrefixes)[0].Prefix, "c/dir\x02/");
  // The client asked for the encoding on its own and has undone it, so the output must not claim
  // that the names are still encoded; a caller acting on the field would decode twice.
  EXPECT_FALSE(r->EncodingType.has_value());
  // The request record is not changed, and the parameter is signed.
  EXPECT_FALSE(in.EncodingType.has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/bkt?delimiter=%2F&encoding-type=url&marker=c%2Fa%01&prefix=c%2F");
  ExpectSignatureMatchesWire(reqs[0], "cn-east-1");

  // A caller that chose the encoding itself gets the names as sent.
  in.EncodingType = "url";
  server.Script({Reply(200, "OK", {{"Content-Type", "application/xml"}}, encoded)});
  r = client.ListObjects(in);
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ((*r->Contents)[1].Key, "c%2Fline%0Abreak");
  EXPECT_EQ(r->EncodingType, "url");
}

TEST_F(ClientTest, ConsecutiveRequestsShareOneConnection) {
  Client client(Options());
  // The replies mix a HEAD without body, an XML body and a 204. The connection can be used again
  // only if the client finds the end of each one correctly.
  server.Script({Reply(200, "OK", {{"Content-Length", "0"}}, "", false),
                 Reply(200, "OK", {},
                       "<ListAllMyBucketsResult><Buckets><Bucket><Name>one</Name>"
                       "</Bucket></Buckets></ListAllMyBucketsResult>"),
                 Reply(204, "No Content")});
  ASSERT_TRUE(client.HeadObject(Head("bkt", "k")).ok());
  Result<ListBucketsOutput> list = client.ListBuckets({});
  ASSERT_TRUE(list.ok()) << ErrorText(list.error());
  ASSERT_TRUE(list->Buckets.has_value());
  ASSERT_EQ(list->Buckets->size(), 1u);
  EXPECT_EQ(list->Buckets->at(0).Name, "one");
  DeleteObjectInput del;
  del.Bucket = "bkt";
  del.Key = "k";
  ASSERT_TRUE(client.DeleteObject(del).ok());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "DELETE /bkt/k");
  // One accept for three requests proves the reuse, and the connection number of each request
  // confirms it.
  EXPECT_EQ(server.Accepts(), 1);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);
}

// Shows which failures of an upload lead to a second attempt and that the body is sent in full
// again. The number of recorded requests is what tells a retry from a final answer.
TEST_F(ClientTest, RetriesOnlyWhatIsSafeAndAtMostOnce) {
  const std::string payload = "payload bytes \x01\x02 of the upload";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    size_t requests;
    std::string error_code;  // "" for success
  };
  // The decision rests on the error code as well as the status: RequestTimeout arrives as a 400
  // and is retried, while the 404 and 403 cases end at once. In the last case a third reply would
  // succeed, so stopping after two requests shows that the limit is one retry.
  const std::vector<Case> cases = {
      {"503 then success",
       {Reply(503, "Service Unavailable"), Reply(200, "OK", {{"ETag", "\"x\""}})},
       2,
       ""},
      {"SlowDown then success",
       {Reply(503, "Slow Down", {}, ErrorDoc("SlowDown", "Reduce your request rate.", "R1")),
        Reply(200, "OK")},
       2,
       ""},
      {"RequestTimeout then success",
       {Reply(400, "Bad Request", {}, ErrorDoc("RequestTimeout", "Idle too long.", "R2")),
        Reply(200, "OK")},
       2,
       ""},
      {"404 is final",
       {Reply(404, "Not Found", {}, ErrorDoc("NoSuchBucket", "No bucket.", "R3"))},
       1,
       "NoSuchBucket"},
      {"403 is final",
       {Reply(403, "Forbidden", {}, ErrorDoc("AccessDenied", "Access Denied", "R4"))},
       1,
       "AccessDenied"},
      {"500 twice gives up",
       {Reply(500, "Internal Server Error", {}, ErrorDoc("InternalError", "Oops.", "R5")),
        Reply(500, "Internal Server Error", {}, ErrorDoc("InternalError", "Oops again.", "R6")),
        Reply(200, "OK")},
       2,
       "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url();
    Client client(o);
    local.Script(c.replies);
    // The input holds a pointer to this body, so it has to outlive the PutObject call, including a
    // second attempt that reads it again from the start.
    StringBody body(payload);
    PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = "dir/obj";
    in.ContentType = "text/plain";
    in.Body = &body;
    Result<PutObjectOutput> r = client.PutObject(in);
    auto reqs = local.Requests();
    ASSERT_EQ(reqs.size(), c.requests);
    // A retry that did not rewind the body would send an empty or shortened payload, so the
    // content and length are compared on both attempts.
    for (const auto& req : reqs) {
      EXPECT_EQ(req.method + " " + req.target, "PUT /bkt/dir/obj");
      EXPECT_EQ(req.body, payload);
      EXPECT_EQ(req.Header("Content-Length"), std::to_string(payload.size()));
      EXPECT_EQ(req.Header("Content-Type"), "text/plain");
    }
    if (c.error_code.empty()) {
      ASSERT_TRUE(r.ok()) << ErrorText(r.error());
      ExpectSignatureMatchesWire(reqs.back(), "cn-east-1");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(ErrorCode(r.error()), c.error_code);
    }
  }
}

TEST_F(ClientTest, FailedRepliesBecomeStorageErrors) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string text;
  };
  // A failed HEAD brings no error document, so code and message are derived from the status. For
  // 403 the result is "Forbidden" although the wire said "Nope", which shows that the reason
  // phrase of the reply is not used.
  const std::vector<Case> cases = {
      {"HEAD 404 without body",
       Reply(404, "Not Found", {{"x-amz-request-id", "HEADREQ1"}, {"Content-Length", "0"}}, "",
             false),
       "NotFound: Not Found\n\tstatus code: 404, request id: HEADREQ1"},
      {"HEAD 403, odd reason on the wire",
       Reply(403, "Nope", {{"x-amz-request-id", "HEADREQ2"}}, "", false),
       "Forbidden: Forbidden\n\tstatus code: 403, request id: HEADREQ2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Options());
    server.Script({c.reply});
    Result<HeadObjectOutput> r = client.HeadObject(Head("bkt", "missing"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorText(r.error()), c.text);
  }

  struct GetCase {
    std::string name;
    ScriptedReply reply;
    std::string text;
  };
  // Covers where each part of the text comes from. The id in the document wins over the header
  // ("DOCID" over "HDRID"), the header fills in when the document has none, and with neither it
  // stays empty after "request id: ". Without a usable document the code is the standard phrase
  // without its blanks, so "Bad Request" gives "BadRequest".
  const std::vector<GetCase> get_cases = {
      {"error document, id from the document",
       Reply(404, "Not Found", {{"x-amz-request-id", "HDRID"}},
             ErrorDoc("NoSuchKey", "The specified key does not exist.", "DOCID")),
       "NoSuchKey: The specified key does not exist.\n\tstatus code: 404, request id: DOCID"},
      {"error document, id from the header",
       Reply(409, "Conflict", {{"x-amz-request-id", "HDRID2"}},
             "<Error><Code>OperationAborted</Code><Message>Busy.</Message></Error>"),
       "OperationAborted: Busy.\n\tstatus code: 409, request id: HDRID2"},
      {"body that is no error document",
       Reply(400, "Bad Request", {{"x-amz-request-id", "HDRID3"}}, "<html>proxy says no</html>"),
       "BadRequest: Bad Request\n\tstatus code: 400, request id: HDRID3"},
      {"redirect is not followed",
       Reply(301, "Moved Permanently", {{"Location", "http://elsewhere.invalid/"}}),
       "MovedPermanently: Moved Permanently\n\tstatus code: 301, request id: "},
  };
  for (const auto& c : get_cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url();
    Client client(o);
    local.Script({c.reply});
    std::string sunk;
    GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = "missing";
    // The sink stands for the caller's output file: an error document written there would be taken
    // for object data.
    Result<GetObjectOutput> r = client.GetObject(in, [&](const char* d, size_t n) -> Error {
      sunk.append(d, n);
      return nullptr;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorText(r.error()), c.text);
    EXPECT_EQ(sunk, "") << "an error body reached the sink";
    // One request means that the redirect was not followed and that none of these statuses was
    // retried.
    EXPECT_EQ(local.Requests().size(), 1u);
  }
}

TEST_F(ClientTest, CopyObjectEncodesTheSourceAndFailsOnAnErrorDocumentWith200) {
  Client client(Options());
  CopyObjectInput in;
  in.Bucket = "dst";
  in.Key = "to/b c";
  // The source is given unencoded. The header must carry it percent-encoded with the slashes kept,
  // so the space, the plus and the two UTF-8 bytes change and nothing else does.
  in.CopySource = "/src/a b+c/\xC3\xA9";
  in.ContentType = "image/jpeg";
  in.MetadataDirective = "REPLACE";

  server.Script(
      {Reply(200, "OK", {},
             "<CopyObjectResult><ETag>\"abc\"</ETag>"
             "<LastModified>2017-03-01T06:05:09.000Z</LastModified></CopyObjectResult>")});
  Result<CopyObjectOutput> ok = client.CopyObject(in);
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.error());
  ASSERT_TRUE(ok->CopyObjectResult.has_value());
  EXPECT_EQ(ok->CopyObjectResult->ETag, "\"abc\"");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "PUT /dst/to/b%20c");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source"), "/src/a%20b%2Bc/%C3%A9");
  EXPECT_EQ(reqs[0].Header("x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "image/jpeg");
  // A PUT without a body still has to state a length of zero, so that the server knows no body
  // follows.
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].body, "");
  ExpectSignatureMatchesWire(reqs[0], "cn-east-1");

  // A copy can fail after the service has already sent status 200, so success has to be judged by
  // the body. The error text keeps the 200 it arrived with.
  server.Script({Reply(200, "OK", {}, ErrorDoc("AccessDenied", "Copy refused.", "CPY1"))});
  Result<CopyObjectOutput> bad = client.CopyObject(in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ErrorText(bad.error()),
            "AccessDenied: Copy refused.\n\tstatus code: 200, request id: CPY1");
}

TEST_F(ClientTest, UploadPartCopyNamesItsRangeAndFailsOnAnErrorDocumentWith200) {
  Client client(Options());
  MultipartTarget target;
  target.bucket = "dst";
  target.key = "to/b c";
  CopyPartSource source;
  source.bucket = "src";
  source.key = "a b+c/\xC3\xA9";
  // Both ends are inclusive, as in an HTTP range: 10485759 - 5242880 + 1 gives 5242880 bytes.
  source.first = 5242880;
  source.last = 10485759;
  source.if_match = "\"0123abc-3\"";
  // Turns the callback interface into a blocking call: it starts the copy and runs the client's
  // loop until the callback has stored a result. The callback writes to a local by reference,
  // which is sound because the lambda does not return before the callback has fired.
  auto copy = [&] {
    std::optional<Result<std::string>> etag;
    client.StartUploadPartCopy(target, "up/1", 2, source, {},
                               [&etag](Result<std::string> r) { etag = std::move(r); });
    while (!etag) client.RunOnce(100);
    return std::move(*etag);
  };

  server.Script({Reply(200, "OK", {},
                       "<CopyPartResult><LastModified>2017-03-01T06:05:09.000Z</LastModified>"
                       "<ETag>\"p2\"</ETag></CopyPartResult>")});
  Result<std::string> ok = copy();
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.error());
  EXPECT_EQ(*ok, "\"p2\"");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The slash in the upload id "up/1" is encoded as %2F in the query, unlike the slashes in the
  // key, which stay as they are.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target,
            "PUT /dst/to/b%20c?partNumber=2&uploadId=up%2F1");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source"), "/src/a%20b%2Bc/%C3%A9");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source-range"), "bytes=5242880-10485759");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source-if-match"), "\"0123abc-3\"");
  EXPECT_EQ(reqs[0].body, "");
  ExpectSignatureMatchesWire(reqs[0], "cn-east-1");

  // InternalError is retried even when it comes with status 200. The two replies differ only in
  // their ids, so finding CPY3 in the final text proves that the second one was consumed.
  server.Script({Reply(200, "OK", {}, ErrorDoc("InternalError", "Copy broke.", "CPY2")),
                 Reply(200, "OK", {}, ErrorDoc("InternalError", "Copy broke.", "CPY3"))});
  Result<std::string> bad = copy();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ErrorText(bad.error()),
            "InternalError: Copy broke.\n\tstatus code: 200, request id: CPY3");
}

TEST_F(ClientTest, GetObjectStreamsOnlyCompleteSuccessfulBodies) {
  Client client(Options());
  GetObjectInput in;
  in.Bucket = "bkt";
  in.Key = "obj";
  in.Range = "bytes=0-9";
  std::string sunk;
  // Appending rather than assigning matters, since a large body reaches the sink in several
  // pieces.
  BodySink sink = [&](const char* d, size_t n) -> Error {
    sunk.append(d, n);
    return nullptr;
  };

  // A complete reply.
  const std::string content(300000, 'z');
  // ContentRange is handed on as header text: it says ten bytes while the body has 300000, and the
  // call still succeeds.
  server.Script({Reply(206, "Partial Content", {{"Content-Range", "bytes 0-9/20"}}, content)});
  Result<GetObjectOutput> full = client.GetObject(in, sink);
  ASSERT_TRUE(full.ok()) << ErrorText(full.error());
  EXPECT_EQ(sunk, content);
  EXPECT_EQ(full->ContentRange, "bytes 0-9/20");
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=0-9");

  // Cut short: fewer bytes than Content-Length, then the connection closes.
  sunk.clear();
  // Given as raw bytes because the length is meant to be untrue: 10 of the announced 100 bytes are
  // sent before the close.
  server.Script({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true}});
  Result<GetObjectOutput> cut = client.GetObject(in, sink);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(ErrorCode(cut.error()), "RequestError");
  EXPECT_NE(ErrorText(cut.error()).find("Get \"" + server.url() + "/bkt/obj\""), std::string::npos)
      << ErrorText(cut.error());
  // The bytes that arrived stay delivered even though the call fails, so a caller must look at the
  // Result before using the output. A retry would append the start of the object a second time.
  EXPECT_EQ(sunk, "0123456789");
  EXPECT_EQ(server.Requests().size(), 2u) << "bytes already delivered must not be fetched again";

  // A sink failure stops the transfer and comes back as it is.
  Error disk_full = NewError("write out.bin: no space left on device");
  server.Script({Reply(200, "OK", {}, content)});
  Result<GetObjectOutput> refused =
      client.GetObject(in, [&](const char*, size_t) -> Error { return disk_full; });
  ASSERT_FALSE(refused.ok());
  // The sink's own error comes back without a RequestError prefix, so the caller can tell a local
  // failure from a network one. The total of three requests below is one for each call so far.
  EXPECT_EQ(ErrorText(refused.error()), "write out.bin: no space left on device");
  EXPECT_EQ(server.Requests().size(), 3u);
}

// A server that sends part of a reply and then goes silent: the transfer is
// abandoned after the low-speed limit; an XML reply is retried once, a
// download that already handed bytes on is not.
TEST_F(ClientTest, StalledRepliesAreAbandonedAfterTheLowSpeedLimit) {
  ClientOptions options = Options();
  options.low_speed_seconds = 1;
  Client client(options);
  // Ten of the announced 100 bytes are sent, and false keeps the connection open afterwards, so
  // neither the length nor a close ends the transfer; the speed limit has to.
  const ScriptedReply stall{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<ListAllMy", false};
  const std::string listing =
      "<ListAllMyBucketsResult><Buckets><Bucket><Name>one</Name></Bucket></Buckets>"
      "</ListAllMyBucketsResult>";

  // The first attempt leaves "<ListAllMy" behind. The retry has to start with an empty buffer, or
  // the fragment would stand in front of the good document and spoil the parse.
  server.Script({stall, Reply(200, "OK", {}, listing)});
  Result<ListBucketsOutput> recovered = client.ListBuckets({});
  ASSERT_TRUE(recovered.ok()) << ErrorText(recovered.error());
  ASSERT_TRUE(recovered->Buckets.has_value());
  EXPECT_EQ(recovered->Buckets->at(0).Name, "one");
  EXPECT_EQ(server.Requests().size(), 2u);

  // With both attempts stalled the single retry is used up and the error comes through. Together
  // with the two requests above that makes four.
  server.Script({stall, stall});
  auto start = std::chrono::steady_clock::now();
  Result<ListBucketsOutput> stuck = client.ListBuckets({});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(ErrorCode(stuck.error()), "RequestError");
  EXPECT_NE(ErrorText(stuck.error()).find("too slow"), std::string::npos)
      << ErrorText(stuck.error());
  EXPECT_EQ(server.Requests().size(), 4u);
  // libcurl averages the speed over its last five seconds, so each stall
  // ends some seconds after the limit; never anywhere near a hang.
  EXPECT_LT(elapsed, std::chrono::seconds(60));

  GetObjectInput in;
  in.Bucket = "bkt";
  in.Key = "obj";
  std::string sunk;
  server.Script({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false}});
  Result<GetObjectOutput> cut = client.GetObject(in, [&](const char* d, size_t n) -> Error {
    sunk.append(d, n);
    return nullptr;
  });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(ErrorCode(cut.error()), "RequestError");
  EXPECT_EQ(sunk, "0123456789");
  // Just one more than the four before: the sink had already received ten bytes, so the download
  // was not tried again.
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST_F(ClientTest, MissingParametersAreRefusedBeforeSending) {
  Client client(Options());
  // The key is set but empty, which breaks the minimum length and is worded differently from a
  // missing field.
  HeadObjectInput no_key = Head("bkt", "");
  Result<HeadObjectOutput> head = client.HeadObject(no_key);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(ErrorText(head.error()),
            "InvalidParameter: 1 validation error(s) found.\n"
            "- minimum field size of 1, HeadObjectInput.Key.");

  ListObjectsInput no_bucket;
  Result<ListObjectsOutput> list = client.ListObjects(no_bucket);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(ErrorText(list.error()),
            "InvalidParameter: 1 validation error(s) found.\n"
            "- missing required field, ListObjectsInput.Bucket.");

  // Both problems are gathered into one error instead of stopping at the first: the empty bucket
  // breaks the length rule, the unset key is missing, and the count says 2.
  DeleteObjectInput both;
  both.Bucket = "";
  Result<DeleteObjectOutput> del = client.DeleteObject(both);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(ErrorText(del.error()),
            "InvalidParameter: 2 validation error(s) found.\n"
            "- minimum field size of 1, DeleteObjectInput.Bucket.\n"
            "- missing required field, DeleteObjectInput.Key.");

  EXPECT_EQ(server.Requests().size(), 0u);
  // Stronger than the request count: not even a connection was opened.
  EXPECT_EQ(server.Accepts(), 0);
}

TEST_F(ClientTest, MissingCredentialsStopBeforeSending) {
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent-dir/credentials", 1);
  Client client(Options());
  // The file variable is removed right after the call and ahead of the checks, because a failing
  // ASSERT returns from the test and would leave it set for later tests; TearDown does not clear
  // it.
  Result<HeadBucketOutput> r = client.HeadBucket({"bkt"});
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "NoCredentialProviders");
  // The code leads the text once, followed by where the lookup looked.
  const std::string text = ErrorText(r.error());
  // rfind with position 0 can match at the start only, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(text.rfind("NoCredentialProviders: no valid credentials found: environment "
                       "variables AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY not set; ",
                       0),
            0u)
      << text;
  // Searching from index 1 skips the leading code, so a hit would mean that the code was put in
  // front twice.
  EXPECT_EQ(text.find("NoCredentialProviders", 1), std::string::npos) << text;
  EXPECT_NE(text.find("/nonexistent-dir/credentials"), std::string::npos) << text;
  EXPECT_EQ(server.Accepts(), 0);
}

TEST_F(ClientTest, RefusedConnectionIsARequestErrorNamingTheUrl) {
  ClientOptions o = Options();
  // No server listens on this port, so the connection itself fails and there is no reply to take a
  // status from; hence the 0 checked below.
  o.endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Client client(o);
  Result<HeadObjectOutput> r = client.HeadObject(Head("bkt", "k"));
  ASSERT_FALSE(r.ok());
  const StorageError* se = AsStorageError(r.error());
  // The cast gives null for an error of another kind, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), "RequestError");
  EXPECT_EQ(se->status(), 0);
  std::string text = ErrorText(r.error());
  EXPECT_EQ(
      text.rfind(
          "RequestError: send request failed\ncaused by: Head \"" + o.endpoint + "/bkt/k\": ", 0),
      0u)
      << text;
}

TEST_F(ClientTest, SkewedClockIsCorrectedOnceFromTheServerDate) {
  const std::string server_date = "Wed, 01 Mar 2017 06:05:09 GMT";  // 20170301T060509Z
  const ScriptedReply skewed =
      Reply(403, "Forbidden", {{"Date", server_date}},
            ErrorDoc("RequestTimeTooSkewed", "The difference is too large.", "SKEW"));
  const ScriptedReply listing = Reply(200, "OK", {}, "<ListAllMyBucketsResult/>");
  Client client(Options());
  server.Script({skewed, listing});
  Result<ListBucketsOutput> first = client.ListBuckets({});
  // The first attempt is refused, and the client takes the difference between the reply's Date and
  // its own clock, signs again and succeeds within the same call.
  ASSERT_TRUE(first.ok()) << ErrorText(first.error());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-Amz-Date"), "20231114T221320Z");
  EXPECT_EQ(reqs[1].Header("X-Amz-Date"), "20170301T060509Z");
  // 1488348309 is 2017-03-01T06:05:09Z. Changing just the date header would not do, as the signing
  // key and the string to sign also depend on the time.
  ExpectSignatureMatchesWireAt(reqs[1], "cn-east-1", 1488348309);

  // The offset stays for later requests; a second skew reply is not chased.
  server.Script({skewed, skewed, listing});
  // The call sends two requests, both refused, which brings the total to four. The listing
  // scripted third would have let it succeed, so the error shows that a correction is followed by
  // one more attempt and no further.
  Result<ListBucketsOutput> again = client.ListBuckets({});
  reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].Header("X-Amz-Date"), "20170301T060509Z");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrorCode(again.error()), "RequestTimeTooSkewed");
}

// A HEAD reply has no error document to name the cause, so the Date header is the one hint that a
// 403 may come from a wrong clock.
TEST_F(ClientTest, BodilessForbiddenHeadIsTakenForSkewOnlyWhenTheDateIsFarOff) {
  struct Case {
    std::string date;
    size_t requests;
    bool ok;
  };
  // The client's clock stands at 22:13:20, so 22:14:00 is 40 seconds ahead and counts as ordinary
  // drift. The second scripted reply would succeed, so one request and a failure prove that it was
  // not asked for.
  const std::vector<Case> cases = {
      {"Wed, 01 Mar 2017 06:05:09 GMT", 2, true},   // years away: re-signed
      {"Tue, 14 Nov 2023 22:14:00 GMT", 1, false},  // 40 s away: a plain 403
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url();
    Client client(o);
    local.Script({Reply(403, "Forbidden", {{"Date", c.date}, {"Content-Length", "0"}}, "", false),
                  Reply(200, "OK", {{"Content-Length", "0"}}, "", false)});
    Result<HeadBucketOutput> r = client.HeadBucket({"bkt"});
    EXPECT_EQ(r.ok(), c.ok) << ErrorText(r.error());
    EXPECT_EQ(local.Requests().size(), c.requests);
    if (!c.ok) {
      EXPECT_EQ(ErrorCode(r.error()), "Forbidden");
    }
  }
}

TEST_F(ClientTest, CreateBucketSendsTheRegionAsLocationConstraint) {
  struct Case {
    std::string region;
    std::string body;
  };
  // The region goes into the body unless it is us-east-1 or empty; in those two cases the body
  // must be empty rather than a configuration with an empty constraint.
  const std::vector<Case> cases = {
      {"cn-north-1",
       "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<LocationConstraint>cn-north-1</LocationConstraint></CreateBucketConfiguration>"},
      {"us-east-1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url();
    o.region = c.region;
    Client client(o);
    local.Script({Reply(200, "OK", {{"Location", "/bkt"}})});
    CallOptions call;
    // Extra headers have to be signed as well as sent. The signed list uses lower-case names,
    // which is why the search below does.
    call.extra_headers = {{"X-Amz-Storage-Class", "line"}};
    // The input is filled by position with the bucket in the middle, so a change in the order of
    // its fields would alter what this sends.
    Result<CreateBucketOutput> r = client.CreateBucket({std::nullopt, "bkt", std::nullopt}, call);
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_EQ(r->Location, "/bkt");
    auto reqs = local.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "PUT /bkt");
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("X-Amz-Storage-Class"), "line");
    EXPECT_NE(
        AuthField(reqs[0].Header("Authorization"), "SignedHeaders").find("x-amz-storage-class"),
        std::string::npos);
  }
}

TEST_F(ClientTest, ReplyMetaAndServiceReads) {
  Client client(Options());
  server.Script(
      {Reply(200, "OK", {{"X-Amz-Region", "cn-north-1"}, {"Content-Length", "0"}}, "", false),
       Reply(200, "OK", {}, "<Config><Region><Name>cn-east-1</Name></Region><Broken>")});
  ReplyMeta meta;
  CallOptions call;
  // The call writes status, reason and headers through this pointer, so the target has to outlive
  // it. The lookup below uses lower case for a header sent as "X-Amz-Region", so names match
  // regardless of case.
  call.reply = &meta;
  ASSERT_TRUE(client.HeadBucket({"bkt"}, call).ok());
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(meta.reason, "OK");
  EXPECT_EQ(meta.headers.Get("x-amz-region"), "cn-north-1");

  // The broken reply comes back as far as it was read, marked as broken.
  Result<XmlParseResult> parsed = client.GetServiceSubresource({{"globalConfig", ""}});
  ASSERT_TRUE(parsed.ok()) << ErrorText(parsed.error());
  // The body ends inside <Broken> with <Config> still open. The call itself succeeds, so a caller
  // has to test complete before it relies on the tree.
  EXPECT_FALSE(parsed->complete);
  EXPECT_FALSE(parsed->fault.empty());
  // Points into parsed, as do the child pointers taken from it, so they are valid only while that
  // result lives.
  const XmlNode* tree = &parsed->root;
  EXPECT_EQ(tree->name, "Config");
  const XmlNode* region = tree->Child("Region");
  ASSERT_NE(region, nullptr);
  // Marks an element whose end tag was read, which is how finished parts of a broken document can
  // be told from the cut-off ones.
  EXPECT_TRUE(region->closed);
  ASSERT_NE(region->Child("Name"), nullptr);
  EXPECT_EQ(region->Child("Name")->text, "cn-east-1");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "HEAD /bkt");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /?globalConfig=");
  ExpectSignatureMatchesWire(reqs[1], "cn-east-1");
}

// Runs `fn` with file descriptor 2 sent to a temporary file; returns what
// was written there.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  // An array and not a string literal, because mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/rerizad-client-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  // fn is not run in this case, so flags that it was meant to set keep their starting values.
  if (fd < 0) return "<mkstemp failed>";
  ::unlink(path);
  // Text buffered earlier belongs to the real stderr and has to leave before descriptor 2 is
  // switched. The flush after fn does the reverse: it pushes what fn wrote into the file before
  // the switch back.
  std::fflush(stderr);
  // Keeps a second handle on the original stderr, without which descriptor 2 could not be
  // restored.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The file was already unlinked and lives on through fd. Descriptor 2 shared its offset, which
  // now stands at the end of what was written, so it has to be rewound before reading.
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(ClientTest, DebugDumpGoesToStderrWithoutSecrets) {
  ClientOptions o = Options();
  o.debug = true;
  Client client(o);
  server.Script({Reply(200, "OK", {{"ETag", "\"e1\""}, {"x-amz-request-id", "DBG1"}}),
                 Reply(404, "Not Found", {}, ErrorDoc("NoSuchKey", "Gone.", "DBG2"))});
  StringBody body("debug body text");
  PutObjectInput put;
  put.Bucket = "bkt";
  put.Key = "k";
  put.Body = &body;
  // Both start as false, so a capture that did not run the calls fails the checks below instead of
  // passing unnoticed.
  bool put_ok = false, get_failed = false;
  std::string dump = CaptureStderr([&] {
    put_ok = client.PutObject(put).ok();
    GetObjectInput get;
    get.Bucket = "bkt";
    get.Key = "gone";
    get_failed = !client.GetObject(get, [](const char*, size_t) -> Error { return nullptr; }).ok();
  });
  EXPECT_TRUE(put_ok);
  EXPECT_TRUE(get_failed);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string signature = AuthField(reqs[0].Header("Authorization"), "Signature");
  // A signature is a SHA-256 value in hex, 32 bytes as 64 characters. The check makes sure that
  // the later search looks for a real signature and not for an empty string, which is found in
  // every text.
  ASSERT_EQ(signature.size(), 64u);

  EXPECT_NE(dump.find("PUT " + server.url() + "/bkt/k"), std::string::npos) << dump;
  EXPECT_NE(dump.find("HTTP/1.1 200 OK"), std::string::npos) << dump;
  EXPECT_NE(dump.find("x-amz-request-id: DBG1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("HTTP/1.1 404 Not Found"), std::string::npos) << dump;
  // Shows that the Authorization header is dumped with the signature replaced, so the absence
  // checks below do not pass merely because the header was left out.
  EXPECT_NE(dump.find("Signature=<redacted>"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(kSecretKey), std::string::npos);
  EXPECT_EQ(dump.find(kSessionToken), std::string::npos);
  EXPECT_EQ(dump.find(signature), std::string::npos);
  EXPECT_EQ(dump.find(AuthField(reqs[1].Header("Authorization"), "Signature")), std::string::npos);
  EXPECT_EQ(dump.find("debug body text"), std::string::npos) << "request bodies are not dumped";
}

}  // namespace
}  // namespace rerizad::storage
