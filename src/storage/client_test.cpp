/*
 * Runs the storage client against loopback servers that play scripted replies, then compares both
 * ends: the request as the server recorded it, and the result or error text handed to the caller.
 * Replies are queued with Script before the call that consumes them, and Requests() is read
 * afterwards. A server's record grows over the whole test, so later indexes and counts include the
 * earlier requests. Tests that vary the endpoint or region per case start a local server for each
 * case instead of using the fixture's.
 */
#include "storage/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/client_test_support.h"
#include "storage/signer.h"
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

TEST_F(ClientTest, RequestLinePathEncodingHostAndSignature) {
  struct Case {
    std::string endpoint_path;
    std::string bucket, key;
    std::string target;
  };
  // Slashes and "~" pass unchanged while space, "+", "=" and "*" become %20, %2B, %3D and %2A, and
  // other text is escaped byte by byte as UTF-8. Empty, "." and ".." segments must survive,
  // because "x//y/../z" is a different key from "x/z". The last case shows that a trailing slash
  // on the endpoint path does not double: "/base/" gives "/base/bkt/k".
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
    // A reply to HEAD has no body, so the 3 must come from the header alone, without the client
    // waiting for three bytes.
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
    // Follows from the fixture's fixed clock: 1700000000 is 22:13:20 UTC on 14 November 2023. The
    // credential scope checked below uses the date part of the same instant.
    EXPECT_EQ(reqs[0].Header("X-Amz-Date"), "20231114T221320Z");
    EXPECT_EQ(reqs[0].Header("X-Amz-Security-Token"), kSessionToken);
    EXPECT_EQ(reqs[0].Header("User-Agent"), "rerizad/1.0.0");
    EXPECT_FALSE(reqs[0].HasHeader("Expect"));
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
  // Fields that are set but empty or zero must still be sent, as "prefix=", "marker=" and
  // "max-keys=0". The `none` input below leaves them unset, and then they are absent from the
  // target.
  ListObjectsInput empty_values;
  empty_values.Bucket = "bkt";
  empty_values.Prefix = "";
  empty_values.Delimiter = "/";
  empty_values.Marker = "";
  empty_values.MaxKeys = 0;
  ListObjectsInput none;
  none.Bucket = "bkt";
  // Copied from empty_values, so the bucket and the "/" delimiter carry over.
  ListObjectsInput all = empty_values;
  all.Prefix = "a b/";
  all.Marker = "a b/\xC3\xA9";
  all.MaxKeys = 1000;
  all.EncodingType = "url";
  // Parameters appear sorted by name. The client adds encoding-type=url when the caller left it
  // unset, and does not add it twice when the caller set it, as in the last case.
  const std::vector<Case> cases = {
      {empty_values, "/bkt?delimiter=%2F&encoding-type=url&marker=&max-keys=0&prefix="},
      {none, "/bkt?encoding-type=url"},
      {all,
       "/bkt?delimiter=%2F&encoding-type=url&marker=a%20b%2F%C3%A9&max-keys=1000&prefix=a%20b%2F"},
  };
  // One client and the fixture's server serve all cases, so request i belongs to case i and the
  // record holds i + 1 entries after it.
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
  // "%01" becomes the control byte and "+" becomes a space, so "ctl%01key+x" reads back as "ctl",
  // byte 1, "key x".
  EXPECT_EQ((*r->Contents)[0].Key, "c/ctl\x01key x");
  EXPECT_EQ((*r->Contents)[1].Key, "c/line\nbreak");
  ASSERT_TRUE(r->CommonPrefixes.has_value());
  EXPECT_EQ((*r->CommonPrefixes)[0].Prefix, "c/dir\x02/");
  // The reply did say "url", but the names are already decoded; a value left here would tell the
  // caller to decode them a second time.
  EXPECT_FALSE(r->EncodingType.has_value());
  // The request record is not changed, and the parameter is signed.
  EXPECT_FALSE(in.EncodingType.has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/bkt?delimiter=%2F&encoding-type=url&marker=c%2Fa%01&prefix=c%2F");
  ExpectSignatureMatchesWire(reqs[0], "cn-east-1");

  // A caller that chose the encoding itself gets the names as sent.
  in.EncodingType = "url";
  // The same document is played again, so the differing results below come from the caller's
  // EncodingType alone.
  server.Script({Reply(200, "OK", {{"Content-Type", "application/xml"}}, encoded)});
  r = client.ListObjects(in);
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ((*r->Contents)[1].Key, "c%2Fline%0Abreak");
  EXPECT_EQ(r->EncodingType, "url");
}

TEST_F(ClientTest, ConsecutiveRequestsShareOneConnection) {
  Client client(Options());
  // Three kinds of ending in a row: a HEAD reply without a body, a reply with a body, and a 204.
  // The client has to find the end of each correctly before the connection can carry the next
  // request.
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
  // One accept for three requests proves reuse; the loop then confirms that each request arrived
  // on that first connection.
  EXPECT_EQ(server.Accepts(), 1);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);
}

TEST_F(ClientTest, CopyObjectEncodesTheSourceAndFailsOnAnErrorDocumentWith200) {
  Client client(Options());
  CopyObjectInput in;
  in.Bucket = "dst";
  in.Key = "to/b c";
  // Given in plain form; the client escapes it for the header like a path, keeping the slashes:
  // "/src/a b+c/" becomes "/src/a%20b%2Bc/".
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
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].body, "");
  ExpectSignatureMatchesWire(reqs[0], "cn-east-1");

  // The status line says success while the body reports a failure, so the client must look into
  // the body before it returns ok. The error text keeps the status 200 that was received.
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
  // Both ends are inclusive, as in an HTTP Range header: 10485759 - 5242880 + 1 = 5242880 bytes,
  // the second 5 MiB of the source.
  source.first = 5242880;
  source.last = 10485759;
  source.if_match = "\"0123abc-3\"";
  // Turns the callback interface into a blocking call. Starting the copy does not wait for it;
  // RunOnce has to be driven until the callback has filled `etag`. The callback holds a reference
  // to this local, so the lambda must not return before then.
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
  // The slash in the upload id is escaped to %2F because it sits in the query, while the slash in
  // the key stays as a path separator.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target,
            "PUT /dst/to/b%20c?partNumber=2&uploadId=up%2F1");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source"), "/src/a%20b%2Bc/%C3%A9");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source-range"), "bytes=5242880-10485759");
  EXPECT_EQ(reqs[0].Header("x-amz-copy-source-if-match"), "\"0123abc-3\"");
  EXPECT_EQ(reqs[0].body, "");
  ExpectSignatureMatchesWire(reqs[0], "cn-east-1");

  // Two replies are needed because the client repeats the request after the first InternalError.
  // The id CPY3 in the final text shows that the second failure is the one reported.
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
  // Appends, because a body may arrive in several pieces.
  BodySink sink = [&](const char* d, size_t n) -> Error {
    sunk.append(d, n);
    return nullptr;
  };

  // A complete reply.
  const std::string content(300000, 'z');
  // The body is far longer than the ten bytes Content-Range speaks of, and the call still
  // succeeds: completeness is judged by the message length, not by the range.
  server.Script({Reply(206, "Partial Content", {{"Content-Range", "bytes 0-9/20"}}, content)});
  Result<GetObjectOutput> full = client.GetObject(in, sink);
  ASSERT_TRUE(full.ok()) << ErrorText(full.error());
  EXPECT_EQ(sunk, content);
  EXPECT_EQ(full->ContentRange, "bytes 0-9/20");
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=0-9");

  // Cut short: fewer bytes than Content-Length, then the connection closes.
  sunk.clear();
  server.Script({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true}});
  Result<GetObjectOutput> cut = client.GetObject(in, sink);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(ErrorCode(cut.error()), "RequestError");
  EXPECT_NE(ErrorText(cut.error()).find("Get \"" + server.url() + "/bkt/obj\""), std::string::npos)
      << ErrorText(cut.error());
  // Bytes received before the break have already reached the sink, so its content counts as
  // complete only once the call returns ok. A retry would append the start of the object a second
  // time.
  EXPECT_EQ(sunk, "0123456789");
  EXPECT_EQ(server.Requests().size(), 2u) << "bytes already delivered must not be fetched again";

  // A sink failure stops the transfer and comes back as it is.
  Error disk_full = NewError("write out.bin: no space left on device");
  server.Script({Reply(200, "OK", {}, content)});
  Result<GetObjectOutput> refused =
      client.GetObject(in, [&](const char*, size_t) -> Error { return disk_full; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ErrorText(refused.error()), "write out.bin: no space left on device");
  // One request per GetObject call so far, so the refused transfer was not tried again.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ClientTest, MissingParametersAreRefusedBeforeSending) {
  Client client(Options());
  // Head sets the key to an empty string, which is reported as too short. A field that was not set
  // at all, like the bucket further down, is reported as missing.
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

  // An empty bucket and an unset key: both faults are gathered into one error, with the count 2 in
  // its first line.
  DeleteObjectInput both;
  both.Bucket = "";
  Result<DeleteObjectOutput> del = client.DeleteObject(both);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(ErrorText(del.error()),
            "InvalidParameter: 2 validation error(s) found.\n"
            "- minimum field size of 1, DeleteObjectInput.Bucket.\n"
            "- missing required field, DeleteObjectInput.Key.");

  // No reply was scripted, and the zero accepts show that not even a connection was opened.
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_EQ(server.Accepts(), 0);
}

TEST_F(ClientTest, CreateBucketSendsTheRegionAsLocationConstraint) {
  struct Case {
    std::string region;
    std::string body;
  };
  // The region goes into the body as LocationConstraint, except for "us-east-1" and an empty
  // region, where the request body must be empty.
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
    // Headers added by the caller have to be covered by the signature too; SignedHeaders lists
    // them in lower case, hence the lower-case search below.
    call.extra_headers = {{"X-Amz-Storage-Class", "line"}};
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
  // The second body breaks off after Region has been closed, leaving Config and Broken open, so
  // the parser has a finished element inside an unfinished document.
  server.Script(
      {Reply(200, "OK", {{"X-Amz-Region", "cn-north-1"}, {"Content-Length", "0"}}, "", false),
       Reply(200, "OK", {}, "<Config><Region><Name>cn-east-1</Name></Region><Broken>")});
  // Filled through the pointer in `call`, so it has to outlive the request.
  ReplyMeta meta;
  CallOptions call;
  call.reply = &meta;
  ASSERT_TRUE(client.HeadBucket({"bkt"}, call).ok());
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(meta.reason, "OK");
  EXPECT_EQ(meta.headers.Get("x-amz-region"), "cn-north-1");

  // The broken reply comes back as far as it was read, marked as broken.
  Result<XmlParseResult> parsed = client.GetServiceSubresource({{"globalConfig", ""}});
  ASSERT_TRUE(parsed.ok()) << ErrorText(parsed.error());
  // Bad XML does not turn the result into an error here; a caller has to test `complete` before
  // relying on the tree as a whole.
  EXPECT_FALSE(parsed->complete);
  EXPECT_FALSE(parsed->fault.empty());
  // Points into `parsed`, as does `region` below, so both are valid only while that result lives.
  const XmlNode* tree = &parsed->root;
  EXPECT_EQ(tree->name, "Config");
  const XmlNode* region = tree->Child("Region");
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(region->closed);
  ASSERT_NE(region->Child("Name"), nullptr);
  EXPECT_EQ(region->Child("Name")->text, "cn-east-1");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "HEAD /bkt");
  // A parameter with an empty value keeps its "=".
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /?globalConfig=");
  ExpectSignatureMatchesWire(reqs[1], "cn-east-1");
}

}  // namespace
}  // namespace rerizad::storage
