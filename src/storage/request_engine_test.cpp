// The sending of the client's requests (request_engine.h) through the
// libcurl transport and a loopback server: retries, failures, stalls, the
// credentials, the clock's skew and the debug dump.
#include "storage/request_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/client_test_support.h"
#include "storage/storage_error.h"
#include "testing/loopback_server.h"

namespace rerizad::storage {
namespace {

using clienttest::AuthField;
using clienttest::ClientTest;
using clienttest::ErrorDoc;
using clienttest::ExpectSignatureMatchesWire;
using clienttest::ExpectSignatureMatchesWireAt;
using clienttest::Head;
using clienttest::kNow;
using clienttest::kSecretKey;
using clienttest::kSessionToken;
using testkit::ClosedPort;
using testkit::LoopbackServer;
using testkit::RecordedRequest;
using testkit::Reply;
using testkit::ScriptedReply;

// Each script goes to a fresh PutObject call, and the number of requests that reach the server
// shows whether a resend took place. A resend has to be a full copy of the first request, so the
// upload body must be readable again from its first byte.
TEST_F(ClientTest, RetriesOnlyWhatIsSafeAndAtMostOnce) {
  // The two unprintable bytes show that the body travels unchanged. The space after \x02 ends the
  // hex escape; a hex digit there would become part of it.
  const std::string payload = "payload bytes \x01\x02 of the upload";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    // The exact number of requests on the wire, the first attempt included.
    size_t requests;
    std::string error_code;  // "" for success
  };
  // A plain 503 is retried for its status, while the 400 RequestTimeout is retried for its code
  // alone. The last script ends with a 200 that must stay unused: a third request would turn the
  // expected InternalError into a success.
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
    // The request count is checked as an absolute number, so each case needs a server whose record
    // starts empty.
    LoopbackServer local;
    ClientOptions o = Options();
    o.endpoint = local.url();
    Client client(o);
    local.Script(c.replies);
    StringBody body(payload);
    PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = "dir/obj";
    in.ContentType = "text/plain";
    in.Body = &body;
    Result<PutObjectOutput> r = client.PutObject(in);
    auto reqs = local.Requests();
    // Stops the case on a wrong count, which also guarantees that reqs.back() below has an element
    // to return.
    ASSERT_EQ(reqs.size(), c.requests);
    for (const auto& req : reqs) {
      EXPECT_EQ(req.method + " " + req.target, "PUT /bkt/dir/obj");
      // Holds for the resend too: a body continued from where the first attempt stopped would
      // arrive short or empty.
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

// Pins the whole error text: code, message, then status and request id on a second line. The first
// table has HEAD replies, where no body can name the error; the second has GET replies with and
// without an error document.
TEST_F(ClientTest, FailedRepliesBecomeStorageErrors) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string text;
  };
  // The second case sends the reason "Nope" and still expects "Forbidden: Forbidden", so code and
  // message are derived from the status number and not from the reason on the wire.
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
  // The request id in the document wins over the one in the header, which serves only when the
  // document has none. Without either, as in the 301 case, the text ends right after "request id:
  // ". A body that is no error document leaves code and message to the status.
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
    // Returning nullptr accepts the bytes, so a failure seen by this test comes from the reply and
    // not from the receiver.
    Result<GetObjectOutput> r = client.GetObject(in, [&](const char* d, size_t n) -> Error {
      sunk.append(d, n);
      return nullptr;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorText(r.error()), c.text);
    // A caller that writes its download to a file would otherwise store the error document as if
    // it were the object.
    EXPECT_EQ(sunk, "") << "an error body reached the sink";
    // One request shows both that none of these replies is retried and that the Location of the
    // 301 is not visited.
    EXPECT_EQ(local.Requests().size(), 1u);
  }
}

// A server that sends part of a reply and then goes silent: the transfer is
// abandoned after the low-speed limit; an XML reply is retried once, a
// download that already handed bytes on is not.
TEST_F(ClientTest, StalledRepliesAreAbandonedAfterTheLowSpeedLimit) {
  ClientOptions options = Options();
  options.low_speed_seconds = 1;
  Client client(options);
  // Announces 100 body bytes and sends 10, so the client waits for 90 that do not come.
  const ScriptedReply stall{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<ListAllMy", false};
  const std::string listing =
      "<ListAllMyBucketsResult><Buckets><Bucket><Name>one</Name></Bucket></Buckets>"
      "</ListAllMyBucketsResult>";

  // The ten bytes of the stalled attempt must be dropped before the second one is read; put in
  // front of the full listing they would make it malformed XML.
  server.Script({stall, Reply(200, "OK", {}, listing)});
  Result<ListBucketsOutput> recovered = client.ListBuckets({});
  ASSERT_TRUE(recovered.ok()) << ErrorText(recovered.error());
  ASSERT_TRUE(recovered->Buckets.has_value());
  EXPECT_EQ(recovered->Buckets->at(0).Name, "one");
  EXPECT_EQ(server.Requests().size(), 2u);

  // The first send and its single retry both stall, so the call has no attempt left and must
  // report the failure.
  server.Script({stall, stall});
  auto start = std::chrono::steady_clock::now();
  Result<ListBucketsOutput> stuck = client.ListBuckets({});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(ErrorCode(stuck.error()), "RequestError");
  // The phrase comes from libcurl's message for a transfer below the low-speed limit, which tells
  // this failure from a refused or reset connection.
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
  // Again 10 of 100 bytes, but now for a download, whose bytes go to the receiver as they arrive.
  server.Script({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false}});
  Result<GetObjectOutput> cut = client.GetObject(in, [&](const char* d, size_t n) -> Error {
    sunk.append(d, n);
    return nullptr;
  });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(ErrorCode(cut.error()), "RequestError");
  // Exactly one copy of the digits: a second attempt would have appended the object's start again.
  // The bytes handed over before the failure stay with the receiver, so a caller has to treat them
  // as incomplete.
  EXPECT_EQ(sunk, "0123456789");
  // Only one request more than the 4 before, so the cut download was not sent again.
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST_F(ClientTest, MissingCredentialsStopBeforeSending) {
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent-dir/credentials", 1);
  // The environment is changed before the client exists, so the lookup comes up empty whether it
  // runs on construction or on the first call.
  Client client(Options());
  Result<HeadBucketOutput> r = client.HeadBucket({"bkt"});
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  // Checked only after the file variable is removed again: a failing ASSERT returns at once and
  // would leave the bogus path to later tests in this process.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "NoCredentialProviders");
  // The code leads the text once, followed by where the lookup looked.
  const std::string text = ErrorText(r.error());
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // that the text starts with this prefix.
  EXPECT_EQ(text.rfind("NoCredentialProviders: no valid credentials found: environment "
                       "variables AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY not set; ",
                       0),
            0u)
      << text;
  // Searching from index 1 steps over the leading code; any further hit would mean that it was put
  // in front twice.
  EXPECT_EQ(text.find("NoCredentialProviders", 1), std::string::npos) << text;
  EXPECT_NE(text.find("/nonexistent-dir/credentials"), std::string::npos) << text;
  EXPECT_EQ(server.Accepts(), 0);
}

TEST_F(ClientTest, RefusedConnectionIsARequestErrorNamingTheUrl) {
  ClientOptions o = Options();
  o.endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Client client(o);
  Result<HeadObjectOutput> r = client.HeadObject(Head("bkt", "k"));
  ASSERT_FALSE(r.ok());
  const StorageError* se = AsStorageError(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), "RequestError");
  // Status 0 stands for no reply at all, which separates a failed connection from an answer that
  // refuses the request.
  EXPECT_EQ(se->status(), 0);
  std::string text = ErrorText(r.error());
  // Only the start is compared, since what follows the URL is the transport's own wording. The
  // method appears as "Head" here, not in the capitals used on the wire.
  EXPECT_EQ(
      text.rfind(
          "RequestError: send request failed\ncaused by: Head \"" + o.endpoint + "/bkt/k\": ", 0),
      0u)
      << text;
}

// The first call learns the offset from the refusal's Date header, and the second call shows how
// long that offset lives and how often one call may correct it.
TEST_F(ClientTest, SkewedClockIsCorrectedOnceFromTheServerDate) {
  const std::string server_date = "Wed, 01 Mar 2017 06:05:09 GMT";  // 20170301T060509Z
  const ScriptedReply skewed =
      Reply(403, "Forbidden", {{"Date", server_date}},
            ErrorDoc("RequestTimeTooSkewed", "The difference is too large.", "SKEW"));
  const ScriptedReply listing = Reply(200, "OK", {}, "<ListAllMyBucketsResult/>");
  Client client(Options());
  server.Script({skewed, listing});
  Result<ListBucketsOutput> first = client.ListBuckets({});
  ASSERT_TRUE(first.ok()) << ErrorText(first.error());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The local stamp is 1700000000 in Unix seconds and the server's is 1488348309, so the
  // correction comes to -211651691 seconds.
  EXPECT_EQ(reqs[0].Header("X-Amz-Date"), "20231114T221320Z");
  EXPECT_EQ(reqs[1].Header("X-Amz-Date"), "20170301T060509Z");
  // The time is passed explicitly because the signature covers the corrected stamp. Midnight of
  // that day is 1488326400, and 06:05:09 adds 21909 seconds.
  ExpectSignatureMatchesWireAt(reqs[1], "cn-east-1", 1488348309);

  // The offset stays for later requests; a second skew reply is not chased.
  server.Script({skewed, skewed, listing});
  Result<ListBucketsOutput> again = client.ListBuckets({});
  reqs = server.Requests();
  // Two requests from the first call and two from this one: each call may correct the clock once,
  // then the next skew reply ends it. The listing at the end of the script stays unused.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].Header("X-Amz-Date"), "20170301T060509Z");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrorCode(again.error()), "RequestTimeTooSkewed");
}

TEST_F(ClientTest, BodilessForbiddenHeadIsTakenForSkewOnlyWhenTheDateIsFarOff) {
  struct Case {
    std::string date;
    size_t requests;
    bool ok;
  };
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
    // The 200 waits behind the refusal in both cases. A wrong second request for the 40-second
    // date would therefore show up as a success and as a count of 2.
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

// Runs `fn` with file descriptor 2 sent to a temporary file; returns what
// was written there.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place.
  char path[] = "/tmp/rerizad-client-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  // `fn` has not run at this point, so the flags the debug test sets inside it stay false and the
  // test fails.
  if (fd < 0) return "<mkstemp failed>";
  ::unlink(path);
  // The name is already unlinked, so the file vanishes with its last descriptor. The flush sends
  // text buffered earlier to the real stderr and keeps it out of the capture.
  std::fflush(stderr);
  // Keeps the original stderr reachable, since dup2 closes what descriptor 2 referred to before.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  // Must come before descriptor 2 is restored, or text still buffered would miss the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Both descriptors share one file offset, which the writes have left at the end, so the file has
  // to be rewound before it is read.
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
  // CaptureStderr hands back only the text, so the results of the calls leave the lambda through
  // these captured flags.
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
  // Taken from the request the server received, so the searches below look for the value that was
  // really sent.
  std::string signature = AuthField(reqs[0].Header("Authorization"), "Signature");
  // An HMAC-SHA256 in hex is 64 characters long. A wrong cut from the header would make the
  // absence check below pass without proving anything.
  ASSERT_EQ(signature.size(), 64u);

  EXPECT_NE(dump.find("PUT " + server.url() + "/bkt/k"), std::string::npos) << dump;
  EXPECT_NE(dump.find("HTTP/1.1 200 OK"), std::string::npos) << dump;
  EXPECT_NE(dump.find("x-amz-request-id: DBG1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("HTTP/1.1 404 Not Found"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Signature=<redacted>"), std::string::npos) << dump;
  // Unlike the checks above, these do not stream the dump: on a failure that would print the
  // secret into the test log.
  EXPECT_EQ(dump.find(kSecretKey), std::string::npos);
  EXPECT_EQ(dump.find(kSessionToken), std::string::npos);
  EXPECT_EQ(dump.find(signature), std::string::npos);
  // The second request differs in method and path and so has a signature of its own, which needs
  // its own check.
  EXPECT_EQ(dump.find(AuthField(reqs[1].Header("Authorization"), "Signature")), std::string::npos);
  EXPECT_EQ(dump.find("debug body text"), std::string::npos) << "request bodies are not dumped";
}

}  // namespace
}  // namespace rerizad::storage
