// The client over a ScriptedSender (src/testing): the sender's faults end a
// request the way the libcurl transport's do, what it records is what the
// client signed and sent, and its script answers the request it names.
#include "testing/scripted_sender.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/client_test_support.h"
#include "storage/digest.h"
#include "storage/storage_error.h"
#include "testing/loopback_server.h"

namespace rerizad::storage {
namespace {

using clienttest::ClientTest;
using clienttest::ErrorDoc;
using clienttest::ExpectSignatureMatchesWire;
using clienttest::Head;
using testkit::LoopbackServer;
using testkit::RecordedRequest;
using testkit::ScriptedReply;
using testkit::ScriptedSender;
using testkit::SentRequest;

// Runs the loop until `done` holds, for five seconds at most.
bool RunUntil(Client& client, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) client.RunOnce(10);
  return done();
}

// A recorded request in the loopback server's terms, for the signature check.
RecordedRequest AsOnTheWire(const SentRequest& sent) {
  RecordedRequest req;
  req.method = sent.method;
  req.target = sent.path + (sent.query.empty() ? "" : "?" + sent.query);
  req.headers = sent.headers;
  req.body = sent.body;
  return req;
}

// What a GetObject came to, as far as the caller can see.
struct GetEnd {
  bool ok = false;
  std::string text;  // the error's text
  std::string sunk;  // the bytes the sink got
  int status = 0;    // from the ReplyMeta
  std::vector<std::pair<std::string, std::string>> headers;
  size_t requests = 0;
};

GetEnd GetThrough(Client& client, bool refuse) {
  GetObjectInput in;
  in.Bucket = "bkt";
  in.Key = "obj";
  GetEnd end;
  ReplyMeta meta;
  CallOptions opt;
  opt.reply = &meta;
  Result<GetObjectOutput> r = client.GetObject(
      in,
      [&](const char* data, size_t n) -> Error {
        if (refuse) return NewError("write out.bin: no space left on device");
        end.sunk.append(data, n);
        return nullptr;
      },
      opt);
  end.ok = r.ok();
  end.text = ErrorText(r.error());
  end.status = meta.status;
  end.headers = meta.headers.items;
  return end;
}

using ScriptedSenderClientTest = ClientTest;

// A fault as a real server gives it on the wire, and as a script gives it.
struct FaultCase {
  std::string name;
  std::vector<ScriptedReply> wire;
  std::function<void(ScriptedSender&)> script;
  bool refuse = false;  // the sink refuses the first bytes
};

std::vector<FaultCase> FaultCases() {
  const std::string doc = ErrorDoc("NoSuchKey", "The specified key does not exist.", "R1");
  return {
      {"complete in two chunks",
       {testkit::Reply(200, "OK", {{"ETag", "\"e\""}}, "0123456789")},
       [](ScriptedSender& s) {
         s.Expect("GET", "/bkt/obj").Reply(200, {{"ETag", "\"e\""}}, {"01234", "56789"});
       }},
      {"cut after 10 of 100 bytes",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true}},
       [](ScriptedSender& s) {
         s.Expect("GET", "/bkt/obj")
             .Reply(200, {}, {"0123456789", std::string(90, '-')})
             .CutAfter(10);
       }},
      {"a body shorter than its Content-Length",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true}},
       [](ScriptedSender& s) {
         s.Expect("GET", "/bkt/obj").Reply(200, {{"Content-Length", "100"}}, {"0123456789"});
       }},
      {"reply lost, then answered",
       {{"", true}, testkit::Reply(200, "OK", {}, "abc")},
       [](ScriptedSender& s) {
         s.Expect("GET", "/bkt/obj").LoseReply();
         s.Expect("GET", "/bkt/obj").Reply(200, {}, {"abc"});
       }},
      {"reply lost twice",
       {{"", true}, {"", true}},
       [](ScriptedSender& s) { s.Expect("GET", "/bkt/obj").LoseReply().Times(2); }},
      {"error document",
       {testkit::Reply(404, "Not Found", {{"x-amz-request-id", "H1"}}, doc)},
       [doc](ScriptedSender& s) {
         s.Expect("GET", "/bkt/obj").Reply(404, {{"x-amz-request-id", "H1"}}, {doc});
       }},
      {"sink refuses",
       {testkit::Reply(200, "OK", {}, "0123456789")},
       [](ScriptedSender& s) { s.Expect("GET", "/bkt/obj").Reply(200, {}, {"0123456789"}); },
       true},
      {"stall after 10 bytes, then the low-speed limit",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false}},
       [](ScriptedSender& s) {
         s.Expect("GET", "/bkt/obj")
             .Reply(200, {{"Content-Length", "100"}}, {"0123456789"})
             .StallAfter(10, 20);
       }},
  };
}

// Each fault once from a real server through the transport, once from the
// script: the caller cannot tell which sender it had.
TEST_F(ScriptedSenderClientTest, FaultsEndAGetAsTheTransportsDo) {
  for (const FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.name);
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url();
    o.low_speed_seconds = 1;
    local.Script(c.wire);
    GetEnd real;
    {
      Client client(o);
      real = GetThrough(client, c.refuse);
      real.requests = local.Requests().size();
    }
    ScriptedSender sender(o.low_speed_seconds);
    c.script(sender);
    Client client(o, sender);
    GetEnd scripted = GetThrough(client, c.refuse);
    scripted.requests = sender.Requests().size();

    EXPECT_EQ(scripted.ok, real.ok);
    EXPECT_EQ(scripted.text, real.text);
    EXPECT_EQ(scripted.sunk, real.sunk);
    EXPECT_EQ(scripted.status, real.status);
    EXPECT_EQ(scripted.headers, real.headers);
    EXPECT_EQ(scripted.requests, real.requests);
    EXPECT_TRUE(sender.Unused().empty());
  }
}

// The server stored the object but its reply was lost: sent again under the
// client's retries (the meter told the lost attempt's bytes back), not sent
// again when the call allows no retry.
TEST_F(ScriptedSenderClientTest, LostReplyOfAnUploadIsSentAgainOnlyWhenRetriesAllow) {
  const std::string payload = "the object's bytes";
  for (int max_retries : {1, 0}) {
    SCOPED_TRACE(max_retries);
    ScriptedSender sender;
    sender.Expect("PUT", "/bkt/k").LoseReply();
    sender.Expect("PUT", "/bkt/k").Reply(200, {{"ETag", "\"e\""}});
    Client client(Options(), sender);
    StringBody body(payload);
    PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.Body = &body;
    int64_t metered = 0;
    CallOptions opt;
    opt.max_retries = max_retries;
    opt.body_meter = [&metered](int64_t n) { metered += n; };
    Result<PutObjectOutput> r = client.PutObject(in, opt);

    EXPECT_EQ(metered, static_cast<int64_t>(payload.size()));
    const std::vector<SentRequest>& sent = sender.Requests();
    if (max_retries == 1) {
      ASSERT_TRUE(r.ok()) << ErrorText(r.error());
      EXPECT_EQ(r->ETag, "\"e\"");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].body, payload);
      EXPECT_EQ(sent[1].Header("Content-MD5"), sent[0].Header("Content-MD5"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(ErrorText(r.error()), "RequestError: send request failed\ncaused by: Put \"" +
                                          client.options().endpoint +
                                          "/bkt/k\": Empty reply from server");
      ASSERT_EQ(sent.size(), 1u);
    }
    EXPECT_EQ(sent[0].body, payload) << "the lost attempt reached the server whole";
  }
}

// What the sender records is what the client signed: a large body (hashed
// on the worker thread the sender runs) under its Content-MD5, and a
// listing's query.
TEST_F(ScriptedSenderClientTest, RecordedRequestsCarryTheirSignedHeadersAndBody) {
  std::string payload(1536 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  ScriptedSender sender;
  sender.Expect("PUT", "/bkt/big").Reply(200, {{"ETag", "\"big\""}});
  sender.Expect("GET", "/bkt?prefix=a%20b%2F&delimiter=%2F")
      .Reply(200, {}, {"<ListBucketResult><Name>bkt</Name></ListBucketResult>"});
  Client client(Options(), sender);

  StringBody body(payload);
  PutObjectInput put;
  put.Bucket = "bkt";
  put.Key = "big";
  put.ContentType = "application/octet-stream";
  put.Body = &body;
  Result<PutObjectOutput> stored = client.PutObject(put);
  ASSERT_TRUE(stored.ok()) << ErrorText(stored.error());
  ListObjectsInput list;
  list.Bucket = "bkt";
  list.Prefix = "a b/";
  list.Delimiter = "/";
  Result<ListObjectsOutput> listed = client.ListObjects(list);
  ASSERT_TRUE(listed.ok()) << ErrorText(listed.error());

  const std::vector<SentRequest>& sent = sender.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, payload);
  Md5 md5;
  md5.Update(payload.data(), payload.size());
  EXPECT_EQ(sent[0].Header("content-md5"), Base64Encode(md5.Digest()));
  EXPECT_EQ(sent[0].Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(sent[0].Header("x-amz-security-token"), clienttest::kSessionToken);
  EXPECT_EQ(sent[1].query, "delimiter=%2F&encoding-type=url&prefix=a%20b%2F");
  for (const SentRequest& req : sent) {
    SCOPED_TRACE(req.method + " " + req.url);
    const std::string auth = req.Header("Authorization");
    EXPECT_NE(auth.find("SignedHeaders="), std::string::npos) << auth;
    ExpectSignatureMatchesWire(AsOnTheWire(req), "cn-east-1");
  }
  EXPECT_NE(sent[0].Header("Authorization").find("content-md5;content-type;host;"),
            std::string::npos);
}

// A request takes the first expectation that names its query parameters
// and headers; one that nothing names fails the test and gets a 501.
TEST_F(ScriptedSenderClientTest, ScriptAnswersTheRequestItNames) {
  ScriptedSender sender;
  sender.Expect("PUT", "/bkt/k?partNumber=2").Reply(200, {{"ETag", "\"p2\""}});
  sender.Expect("PUT", "/bkt/k?uploadId=u1&partNumber=1").Reply(200, {{"ETag", "\"p1\""}});
  sender.Expect("GET", "/bkt/k").WithHeader("range", "bytes=5-9").Reply(206, {}, {"56789"});
  sender.Expect("GET", "/bkt/k").Reply(206, {}, {"01234"});
  sender.Expect("POST", "/bkt/k?uploads");
  Client client(Options(), sender);

  MultipartTarget target{"bkt", "k", "", {}, {}};
  StringBody one("first part");
  StringBody two("second part");
  std::optional<Result<std::string>> etag1;
  std::optional<Result<std::string>> etag2;
  client.StartUploadPart(target, "u1", 1, &one, {}, [&](Result<std::string> r) { etag1 = r; });
  client.StartUploadPart(target, "u1", 2, &two, {}, [&](Result<std::string> r) { etag2 = r; });
  ASSERT_TRUE(RunUntil(client, [&] { return etag1 && etag2; }));
  EXPECT_EQ(etag1->value(), "\"p1\"");
  EXPECT_EQ(etag2->value(), "\"p2\"");

  for (std::string range : {"bytes=0-4", "bytes=5-9"}) {
    GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.Range = range;
    std::string sunk;
    Result<GetObjectOutput> got = client.GetObject(in, [&](const char* d, size_t n) -> Error {
      sunk.append(d, n);
      return nullptr;
    });
    ASSERT_TRUE(got.ok()) << ErrorText(got.error());
    EXPECT_EQ(sunk, range == "bytes=0-4" ? "01234" : "56789");
  }

  // A Complete (POST ?uploadId=u1) is no Create (POST ?uploads).
  ::testing::TestPartResultArray failures;
  std::optional<Result<std::string>> completed;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    client.StartCompleteMultipartUpload(target, "u1", {"\"p1\"", "\"p2\""},
                                        [&](Result<std::string> r) { completed = r; });
    ASSERT_TRUE(RunUntil(client, [&] { return completed.has_value(); }));
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(
      std::string(failures.GetTestPartResult(0).message())
          .find("no scripted answer for POST " + client.options().endpoint + "/bkt/k?uploadId=u1"),
      std::string::npos)
      << failures.GetTestPartResult(0).message();
  ASSERT_FALSE(completed->ok());
  EXPECT_EQ(ErrorCode(completed->error()), "NotImplemented");
  EXPECT_EQ(sender.Unused(), std::vector<std::string>{"POST /bkt/k?uploads"});
}

// A stall holds its own exchange and nothing else; one with a timeout ends
// as a failed exchange, which the client takes up again.
TEST_F(ScriptedSenderClientTest, StallsHoldOnlyTheirOwnExchange) {
  ScriptedSender sender;
  sender.Expect("HEAD", "/bkt/slow").Stall();
  sender.Expect("HEAD", "/bkt/fast").Reply(200, {{"Content-Length", "3"}});
  sender.Expect("GET", "/").Stall(30);
  sender.Expect("GET", "/").Reply(200, {}, {"<ListAllMyBucketsResult/>"});
  Client client(Options(), sender);

  std::optional<Result<HeadObjectOutput>> slow;
  std::optional<Result<HeadObjectOutput>> fast;
  client.StartHeadObject(Head("bkt", "slow"), {}, [&](Result<HeadObjectOutput> r) { slow = r; });
  client.StartHeadObject(Head("bkt", "fast"), {}, [&](Result<HeadObjectOutput> r) { fast = r; });
  ASSERT_TRUE(RunUntil(client, [&] { return fast.has_value(); }));
  ASSERT_TRUE(fast->ok()) << ErrorText(fast->error());
  EXPECT_EQ(fast->value().ContentLength, 3);
  // Longer than any pause before a retry: the stalled HEAD has neither
  // ended nor been sent again.
  const int64_t until = sender.NowMs() + 400;
  while (sender.NowMs() < until) client.RunOnce(10);
  EXPECT_FALSE(slow.has_value());
  EXPECT_EQ(sender.Requests().size(), 2u);
  EXPECT_EQ(client.Pending(), 1u);

  const int64_t start = sender.NowMs();
  std::optional<Result<ListBucketsOutput>> listed;
  client.StartListBuckets({}, {}, [&](Result<ListBucketsOutput> r) { listed = r; });
  ASSERT_TRUE(RunUntil(client, [&] { return listed.has_value(); }));
  EXPECT_GE(sender.NowMs() - start, 30);
  ASSERT_TRUE(listed->ok()) << ErrorText(listed->error());
  EXPECT_EQ(sender.Requests().size(), 4u);
  EXPECT_FALSE(slow.has_value());
}

// An upload's reply names in its ETag the MD5 of what the service stored.
// Where that is no MD5 of the bytes sent (a service that does not check
// Content-MD5 stored other bytes) the upload fails, the part named; where the
// ETag is no MD5 at all (keys of KMS or of the customer, a tag that is not
// 32 hex digits), nothing is told and the upload stands.
TEST_F(ScriptedSenderClientTest, AnUploadWhoseETagIsNotTheMd5SentFails) {
  const std::string payload = "the object's bytes";
  Md5 md5;
  md5.Update(payload.data(), payload.size());
  const std::string sent = HexOf(md5.Digest());
  std::string capitals = sent;
  for (char& ch : capitals) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    HeaderList headers;  // of the reply
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the MD5 sent", {{"ETag", "\"" + sent + "\""}}, true},
      {"the MD5 sent, in capitals, unquoted", {{"ETag", capitals}}, true},
      {"another MD5", {{"ETag", "\"" + other + "\""}}, false},
      {"another MD5 under SSE-S3",
       {{"ETag", "\"" + other + "\""}, {"x-amz-server-side-encryption", "AES256"}},
       false},
      {"another MD5 under SSE-KMS",
       {{"ETag", "\"" + other + "\""}, {"x-amz-server-side-encryption", "aws:kms"}},
       true},
      {"another MD5 under dual-layer SSE-KMS",
       {{"ETag", "\"" + other + "\""}, {"X-Amz-Server-Side-Encryption", "aws:kms:dsse"}},
       true},
      {"another MD5 under a customer's key",
       {{"ETag", "\"" + other + "\""},
        {"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
       true},
      {"a tag of another form", {{"ETag", "\"stored-1\""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSender sender;
    sender.Expect("PUT", "/bkt/k").Reply(200, c.headers);
    sender.Expect("PUT", "/bkt/k?partNumber=3&uploadId=u1").Reply(200, c.headers);
    Client client(Options(), sender);
    StringBody body(payload);
    PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.Body = &body;
    Result<PutObjectOutput> put = client.PutObject(in);
    ASSERT_TRUE(body.Rewind() == nullptr);
    std::optional<Result<std::string>> part;
    client.StartUploadPart({"bkt", "k", "", {}, {}}, "u1", 3, &body, {},
                           [&](Result<std::string> r) { part = r; });
    ASSERT_TRUE(RunUntil(client, [&] { return part.has_value(); }));
    EXPECT_EQ(sender.Unused(), std::vector<std::string>{});

    if (c.ok) {
      ASSERT_TRUE(put.ok()) << ErrorText(put.error());
      EXPECT_EQ(put->ETag, c.headers[0].second);
      ASSERT_TRUE(part->ok()) << ErrorText(part->error());
      EXPECT_EQ(part->value(), c.headers[0].second);
      continue;
    }
    const std::string mismatch = "differs from the bytes sent: its ETag \"" + other +
                                 "\" is not their MD5 \"" + sent + "\"";
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(ErrorCode(put.error()), "ETagMismatch");
    EXPECT_EQ(ErrorText(put.error()), "ETagMismatch: the stored object " + mismatch);
    ASSERT_FALSE(part->ok());
    EXPECT_EQ(ErrorText(part->error()), "ETagMismatch: the stored part 3 " + mismatch);
    // Told from the reply, not a fault of the link: not sent again.
    EXPECT_EQ(sender.Requests().size(), 2u);
  }
}

}  // namespace
}  // namespace rerizad::storage
