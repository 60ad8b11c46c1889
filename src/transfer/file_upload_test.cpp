// The upload of a file over a scripted sender: one PutObject, sent again
// whole under the same Content-MD5 when its reply is lost; or, from 64 MiB
// with more than one job, parts read from where they lie in the file and
// sent at once, completed into the ETag that a download checks.
#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/client.h"
#include "storage/digest.h"
#include "storage/storage_error.h"
#include "storage/xml.h"
#include "testing/scripted_sender.h"
#include "transfer/options.h"
#include "transfer/steps.h"
#include "transfer/upload.h"
#include "util/fd.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::TempDir;
using testkit::ScriptedSender;
using testkit::SentRequest;

// A scripted sender that counts the parts (UploadPart requests) it holds
// at once. Until it has held `want_at_once` of them together (for 5 s at
// most) it hands no part's reply over, so that parts sent at once all reach
// it, however long the client takes over each one's Content-MD5 first;
// replies are handed over in the order the exchanges ended.
class CountingSender : public ScriptedSender {
 public:
  explicit CountingSender(int want_at_once = 1) : want_at_once_(want_at_once) {}
  int most_parts_in_flight = 0;

  void Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
             DoneHandler on_done) override {
    if (request.url.find("partNumber=") == std::string::npos)
      return ScriptedSender::Start(std::move(request), std::move(on_body), std::move(on_done));
    most_parts_in_flight = std::max(most_parts_in_flight, ++in_flight_);
    ScriptedSender::Start(std::move(request), std::move(on_body),
                          [this, on_done](storage::HttpOutcome out) {
                            ended_.emplace_back(on_done, std::move(out));
                            HandOver();
                          });
  }

 private:
  void HandOver() {
    if (most_parts_in_flight < want_at_once_ && std::chrono::steady_clock::now() < deadline_) {
      if (!waiting_) {
        waiting_ = true;
        After(5, [this] {
          waiting_ = false;
          HandOver();
        });
      }
      return;
    }
    while (!ended_.empty()) {
      auto [on_done, outcome] = std::move(ended_.front());
      ended_.pop_front();
      --in_flight_;
      on_done(std::move(outcome));
    }
  }

  int want_at_once_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() +
                                                    std::chrono::seconds(5);
  int in_flight_ = 0;
  std::deque<std::pair<DoneHandler, storage::HttpOutcome>> ended_;  // not handed over yet
  bool waiting_ = false;
};

// A scripted sender that calls `on_start` once a request has started (its
// body not read yet) and `on_ended` once an exchange has ended, before the
// client hears of it.
class HookedSender : public ScriptedSender {
 public:
  std::function<void()> on_start;
  std::function<void()> on_ended;

  void Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
             DoneHandler on_done) override {
    ScriptedSender::Start(std::move(request), std::move(on_body),
                          [this, on_done](storage::HttpOutcome out) {
                            if (on_ended) on_ended();
                            on_done(std::move(out));
                          });
    if (on_start) on_start();
  }
};

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-upload-tests";
  o.max_retries = 1;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

std::string Md5Of(const std::string& data) {
  storage::Md5 md5;
  md5.Update(data.data(), data.size());
  return md5.Digest();
}

std::string ErrorDoc(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>scripted</Message><RequestId>R1</RequestId></Error>";
}

// Bytes that differ from one offset to the next.
std::string Pattern(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
  return bytes;
}

class FileUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDUPLOADTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "upload/test/secret", 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
  }

  // `object put --input <file>` of `bytes` to "b"/"k" through `client`
  // with `jobs` requests.
  Result<storage::PutObjectOutput> Put(storage::Client* client, const std::string& bytes,
                                       int jobs) {
    test_support::WriteFile(dir / "f", bytes);
    return PutFile(client, bytes.size(), jobs);
  }
  // The same of the file "f" as it stands, whose size was taken as `size`.
  Result<storage::PutObjectOutput> PutFile(storage::Client* client, uint64_t size, int jobs) {
    const std::string path = dir / "f";
    UploadSource source;
    source.file = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    source.size = size;
    source.name = path;
    TransferOptions options;
    options.jobs = jobs;
    options.part_size = 16 * kMiB;
    return UploadOne(client, source, {"b", "k", "text/plain", {}, {}}, options);
  }

  TempDir dir{"upload"};
};

// One PutObject: the file's bytes under a Content-MD5 of them, which the
// service checks. A reply lost after the service acted is sent again with
// the body read again from its start and the same Content-MD5; a refused
// digest (BadDigest) or any other refusal fails without a resend.
TEST_F(FileUploadTest, APutObjectLostOnTheWayIsSentAgainWholeUnderTheSameContentMd5) {
  struct Case {
    const char* name;
    uint64_t size;
    bool refused;  // the service answers BadDigest instead
  };
  const std::vector<Case> cases = {
      {"an empty file", 0, false},
      {"a small file", 1000, false},
      {"a file hashed on the worker thread", 3 * kMiB + 7, false},
      {"a digest the service refuses", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSender s;
    storage::Client client(Options(), s);
    const std::string bytes = Pattern(c.size);
    if (c.refused) {
      s.Expect("PUT", "/b/k").Reply(400, {}, {ErrorDoc("BadDigest")});
    } else {
      s.Expect("PUT", "/b/k").LoseReply();
      s.Expect("PUT", "/b/k").Reply(200, {{"ETag", "\"stored\""}});
    }
    Result<storage::PutObjectOutput> put = Put(&client, bytes, 4);

    EXPECT_EQ(s.Unused(), std::vector<std::string>{});
    const std::vector<SentRequest>& sent = s.Requests();
    ASSERT_EQ(sent.size(), c.refused ? 1u : 2u);
    for (const SentRequest& r : sent) {
      EXPECT_TRUE(r.body == bytes) << "the body is the file's bytes";
      EXPECT_EQ(r.Header("Content-MD5"), storage::Base64Encode(Md5Of(bytes)));
      EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    }
    if (c.refused) {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(storage::ErrorCode(put.error()), "BadDigest") << ErrorText(put.error());
      continue;
    }
    ASSERT_TRUE(put.ok()) << ErrorText(put.error());
    EXPECT_EQ(put->ETag, "\"stored\"");
  }
}

// A file in parts: each part is the file's bytes where it lies, under their
// Content-MD5, `jobs` at once; the upload records its part size, and
// completes with the parts' ETags in order. A Complete reply that names no
// ETag gives the upload the one its parts make, which is the ETag a
// download of the object checks its bytes against with the recorded size.
TEST_F(FileUploadTest, AFileInPartsIsSentFromWhereEachPartLiesAndCompletesInOrder) {
  constexpr uint64_t kPart = 16 * kMiB;
  const std::string bytes = Pattern(kPartsFrom + 1000);  // four whole parts and a short one
  const int parts = 5;
  CountingSender sender(3);
  storage::Client client(Options(), sender);
  sender.Expect("POST", "/b/k?uploads")
      .Reply(200, {},
             {"<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
              "</InitiateMultipartUploadResult>"});
  std::vector<std::string> etags;
  for (int n = 1; n <= parts; ++n) {
    etags.push_back("\"" + storage::HexOf(Md5Of(bytes.substr((n - 1) * kPart, kPart))) + "\"");
    sender.Expect("PUT", "/b/k?partNumber=" + std::to_string(n) + "&uploadId=u1")
        .Reply(200, {{"ETag", etags.back()}});
  }
  sender.Expect("POST", "/b/k?uploadId=u1")
      .Reply(200, {},
             {"<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>"});

  Result<storage::PutObjectOutput> put = Put(&client, bytes, 3);
  ASSERT_TRUE(put.ok()) << ErrorText(put.error());
  EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
  storage::PartsMd5 whole(kPart);
  whole.Update(bytes.data(), bytes.size());
  EXPECT_EQ(put->ETag, "\"" + whole.Etag() + "\"") << "the ETag a download checks";

  const std::vector<SentRequest>& sent = sender.Requests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(parts) + 2);
  EXPECT_EQ(sent.front().Header(std::string("x-amz-meta-") + kPartSizeMeta), std::to_string(kPart));
  EXPECT_EQ(sent.front().Header("Content-Type"), "text/plain");
  for (const SentRequest& r : sent) {
    if (r.method != "PUT") continue;
    const int n = std::stoi(r.query.substr(r.query.find("partNumber=") + 11));
    SCOPED_TRACE("part " + std::to_string(n));
    const std::string part = bytes.substr((n - 1) * kPart, kPart);
    EXPECT_TRUE(r.body == part) << "the part is the file's bytes at its offset";
    EXPECT_EQ(r.Header("Content-MD5"), storage::Base64Encode(Md5Of(part)));
  }
  EXPECT_EQ(sender.most_parts_in_flight, 3) << "parts go at once, as many as the jobs";

  const storage::XmlParseResult complete = storage::ParseXml(sent.back().body);
  ASSERT_TRUE(complete.complete) << sent.back().body;
  std::vector<std::pair<std::string, std::string>> listed;
  for (const storage::XmlNode* part : complete.root.Children("Part"))
    listed.emplace_back(part->Child("PartNumber")->text, part->Child("ETag")->text);
  std::vector<std::pair<std::string, std::string>> expected;
  for (int n = 1; n <= parts; ++n) expected.emplace_back(std::to_string(n), etags[n - 1]);
  EXPECT_EQ(listed, expected);
}

// One PutObject of a file stands only when the object holds the file's
// bytes of one moment. A file written to between the first read and the
// reply fails the upload: the object stays when the service stored it (it
// may have replaced another), and the failure says it does not hold the
// file's bytes; a refused PUT stored nothing. A reply whose ETag is not the
// MD5 sent fails naming the object; one whose ETag is no MD5 (SSE-KMS) is
// taken as it is.
TEST_F(FileUploadTest, APutObjectFailsWhenTheFileChangedOrTheStoredBytesDiffer) {
  const std::string path = dir / "f";
  const std::string bytes = Pattern(3 * kMiB + 7);  // hashed on the worker thread
  std::string changed = bytes;
  changed.replace(0, 7, "changed");
  const std::string sent_md5 = storage::HexOf(Md5Of(bytes));
  const std::string changed_md5 = storage::HexOf(Md5Of(changed));
  enum class When { kNever, kBeforeItsBytesGo, kAfterItsBytesWent, kBeforeItsStart };
  struct Case {
    const char* name;
    When rewritten;
    int status;                // the reply's
    std::string etag;          // and its ETag
    storage::HeaderList more;  // and more headers
    std::string error;         // "" for none
  };
  const std::string stored_mixed = path +
                                   " changed while it was uploaded: the stored object vuro://b/k "
                                   "does not hold the file's bytes";
  const std::string not_stored = path + " changed while it was uploaded (not stored)";
  const std::vector<Case> cases = {
      {"unchanged", When::kNever, 200, sent_md5, {}, ""},
      {"rewritten while the reply was awaited",
       When::kAfterItsBytesWent,
       200,
       sent_md5,
       {},
       stored_mixed},
      {"rewritten after its digest, stored as received",
       When::kBeforeItsBytesGo,
       200,
       changed_md5,
       {},
       stored_mixed},
      {"rewritten after its digest, refused for it",
       When::kBeforeItsBytesGo,
       400,
       "",
       {},
       not_stored},
      {"grown since its size was taken", When::kBeforeItsStart, 200, sent_md5, {}, not_stored},
      {"unchanged, stored with other bytes",
       When::kNever,
       200,
       changed_md5,
       {},
       "vuro://b/k: the stored object differs from the bytes sent: its ETag \"" + changed_md5 +
           "\" is not their MD5 \"" + sent_md5 + "\""},
      {"unchanged, an ETag of SSE-KMS",
       When::kNever,
       200,
       changed_md5,
       {{"x-amz-server-side-encryption", "aws:kms"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookedSender s;
    storage::Client client(Options(), s);
    test_support::WriteFile(path, bytes);
    // Each change comes after the file system clock's tick (a few
    // milliseconds at most) that stamped the file, as it would over a
    // real upload of a file this size.
    const auto rewrite = [&path, &changed] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      test_support::WriteFile(path, changed);
    };
    if (c.rewritten == When::kBeforeItsBytesGo) s.on_start = rewrite;
    if (c.rewritten == When::kAfterItsBytesWent) s.on_ended = rewrite;
    if (c.status == 200) {
      storage::HeaderList headers = {{"ETag", "\"" + c.etag + "\""}};
      headers.insert(headers.end(), c.more.begin(), c.more.end());
      s.Expect("PUT", "/b/k").Reply(200, headers);
    } else {
      s.Expect("PUT", "/b/k").Reply(c.status, {}, {ErrorDoc("BadDigest")});
    }
    if (c.rewritten == When::kBeforeItsStart) test_support::WriteFile(path, bytes + "more");
    Result<storage::PutObjectOutput> put = PutFile(&client, bytes.size(), 1);
    s.on_start = nullptr;
    s.on_ended = nullptr;

    if (c.rewritten == When::kBeforeItsStart) {
      EXPECT_EQ(s.Requests().size(), 0u) << "nothing is sent";
    } else {
      ASSERT_EQ(s.Requests().size(), 1u);
      EXPECT_EQ(s.Requests()[0].Header("Content-MD5"), storage::Base64Encode(Md5Of(bytes)));
      EXPECT_TRUE(s.Requests()[0].body ==
                  (c.rewritten == When::kBeforeItsBytesGo ? changed : bytes));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(put.ok()) << ErrorText(put.error());
      EXPECT_EQ(put->ETag, "\"" + c.etag + "\"");
      continue;
    }
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(ErrorText(put.error()), c.error);
  }
}

}  // namespace
}  // namespace rerizad
