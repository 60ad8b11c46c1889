// The multipart upload engine over a scripted sender, driven as `object
// put` and `copy` drive it (a file in parts): a Create or a Complete whose
// reply was lost after the service acted, a part that keeps failing, and a
// run that fails while parts are in flight.
#include "transfer/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/client.h"
#include "storage/digest.h"
#include "storage/storage_error.h"
#include "testing/scripted_sender.h"
#include "transfer/again.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "transfer/steps.h"
#include "util/fd.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::TempDir;
using testkit::ScriptedSender;
using testkit::SentRequest;

constexpr uint64_t kPart = 16 * kMiB;
constexpr uint64_t kFileSize = kPartsFrom + 1000;  // five parts, the last one short
constexpr int kParts = 5;

// A scripted sender that also logs each request's start and end, by name:
// "create", "part 2", "complete", "abort u1", "head", "list uploads",
// "put /b/small"; and calls `on_start` with each name as the request starts
// (its body not read yet).
class LoggingSender : public ScriptedSender {
 public:
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_start;

  void Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
             DoneHandler on_done) override {
    ScriptedSender::Start(std::move(request), std::move(on_body),
                          [this, index = Requests().size(), on_done](storage::HttpOutcome out) {
                            events.push_back("end " + NameOf(Requests()[index]));
                            on_done(std::move(out));
                          });
    events.push_back("start " + NameOf(Requests().back()));
    if (on_start) on_start(NameOf(Requests().back()));
  }

  // One hashing thread whatever the jobs: the parts' digests, and so their
  // requests, come in the order the parts are read, as the scripts expect.
  void SetOffloadThreads(size_t) override {}

  // Where `event` first stands in the log; the log's size if nowhere.
  size_t Find(const std::string& event) const {
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }

 private:
  static std::string Param(const std::string& query, const std::string& name) {
    const size_t at = ("&" + query).find("&" + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    return query.substr(from, query.find('&', from) - from);
  }
  static std::string NameOf(const SentRequest& r) {
    if (r.method == "PUT" && !Param(r.query, "partNumber").empty())
      return "part " + Param(r.query, "partNumber");
    if (r.method == "POST" && r.query.find("uploads") != std::string::npos) return "create";
    if (r.method == "POST") return "complete";
    if (r.method == "DELETE") return "abort " + Param(r.query, "uploadId");
    if (r.method == "HEAD") return "head";
    if (r.method == "GET") return "list uploads";
    return "put " + r.path;
  }
};

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-multipart-tests";
  o.max_retries = 1;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

std::string ErrorDoc(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>scripted</Message><RequestId>R1</RequestId></Error>";
}

// The bytes of the file to upload: mostly zeros (a hole in the file); a
// line at the start of each MiB names its offset, so that a part read from
// the wrong place shows.
const std::string& FileBytes() {
  static const std::string bytes = [] {
    std::string made(kFileSize, '\0');
    for (uint64_t at = 0; at < kFileSize; at += kMiB) {
      const std::string mark = "offset " + std::to_string(at) + "\n";
      made.replace(at, mark.size(), mark);
    }
    return made;
  }();
  return bytes;
}

// The ETag the service gives part `n` of the file: the MD5 of its bytes.
std::string PartEtag(int n) {
  static const std::vector<std::string> etags = [] {
    std::vector<std::string> made;
    for (int part = 1; part <= kParts; ++part) {
      const std::string bytes = FileBytes().substr((part - 1) * kPart, kPart);
      storage::Md5 md5;
      md5.Update(bytes.data(), bytes.size());
      made.push_back("\"" + storage::HexOf(md5.Digest()) + "\"");
    }
    return made;
  }();
  return etags.at(n - 1);
}

std::vector<std::string> PartEtags() {
  std::vector<std::string> etags;
  for (int n = 1; n <= kParts; ++n) etags.push_back(PartEtag(n));
  return etags;
}

// A client over a script for the key "b"/"k", and a file to upload to it.
struct Service {
  Service() : file(dir / "big"), bytes(FileBytes()) {
    // A hole with the marks of FileBytes written into it.
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kFileSize)), 0);
    for (uint64_t at = 0; at < kFileSize; at += kMiB) {
      const size_t mark = bytes.find('\n', at) + 1 - at;
      EXPECT_EQ(::pwrite(fd.get(), bytes.data() + at, mark, static_cast<off_t>(at)),
                static_cast<ssize_t>(mark));
    }
  }

  ScriptedSender::Expectation& ExpectCreate(const std::string& id) {
    return sender.Expect("POST", "/b/k?uploads")
        .Reply(200, {},
               {"<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>" + id +
                "</UploadId></InitiateMultipartUploadResult>"});
  }
  ScriptedSender::Expectation& ExpectPart(int n) {
    return sender.Expect("PUT", "/b/k?partNumber=" + std::to_string(n) + "&uploadId=u1")
        .Reply(200, {{"ETag", PartEtag(n)}});
  }
  ScriptedSender::Expectation& ExpectComplete() {
    return sender.Expect("POST", "/b/k?uploadId=u1")
        .Reply(200, {},
               {"<CompleteMultipartUploadResult><Key>k</Key><ETag>" +
                storage::MultipartEtag(PartEtags()) + "</ETag></CompleteMultipartUploadResult>"});
  }
  ScriptedSender::Expectation& ExpectAbort(const std::string& id) {
    return sender.Expect("DELETE", "/b/k?uploadId=" + id).Reply(204);
  }

  // The bodies of the requests sent for part `n`.
  std::vector<std::string> PartBodies(int n) const {
    std::vector<std::string> bodies;
    for (const SentRequest& r : sender.Requests()) {
      if (r.method == "PUT" && r.query.find("partNumber=" + std::to_string(n) + "&") == 0)
        bodies.push_back(r.body);
    }
    return bodies;
  }
  std::string PartOfFile(int n) const { return bytes.substr((n - 1) * kPart, kPart); }

  // `object put --input big`: the file to "b"/"k" with `jobs` requests.
  Result<storage::PutObjectOutput> Put(int jobs) {
    UploadSource source;
    source.file = std::make_shared<UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    source.size = kFileSize;
    source.name = file;
    TransferOptions options;
    options.jobs = jobs;
    options.part_size = kPart;
    return UploadOne(&client, source, {"b", "k", "application/octet-stream", {}, {}}, options);
  }

  TempDir dir{"multipart"};
  std::string file;
  std::string bytes;  // the file's
  LoggingSender sender;
  storage::Client client{Options(), sender};
};

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDMULTIPARTTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "multipart/test/secret", 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
  }
};

// A Create whose reply was lost may have opened an upload. It is sent again
// (never by the client on its own), and once the upload has its own id the
// key's uploads in progress are listed: the one that the same initiator
// opened since the lost Create went out is aborted; the upload in use, older
// ones, another initiator's and another key's are left alone.
TEST_F(MultipartTest, ALostCreateIsSentAgainAndTheUploadItOpenedIsAborted) {
  Service t;
  t.sender.Expect("POST", "/b/k?uploads").LoseReply();
  t.ExpectCreate("u1");
  const auto upload = [](const std::string& key, const std::string& id,
                         const std::string& initiator, const std::string& initiated) {
    return "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId><Initiator><ID>" +
           initiator + "</ID></Initiator><Initiated>2023-11-14T" + initiated +
           ".000Z</Initiated></Upload>";
  };
  t.sender.Expect("GET", "/b?uploads&prefix=k")
      .Reply(200, {{"Date", "Tue, 14 Nov 2023 22:13:20 GMT"}},
             {"<ListMultipartUploadsResult><Bucket>b</Bucket>" +
              upload("k", "older", "me", "22:12:40") + upload("k", "lost", "me", "22:13:19") +
              upload("k", "theirs", "someone", "22:13:19") + upload("k", "u1", "me", "22:13:20") +
              upload("k2", "other-key", "me", "22:13:19") + "</ListMultipartUploadsResult>"});
  t.ExpectAbort("lost");
  for (int n = 1; n <= kParts; ++n) t.ExpectPart(n);
  t.ExpectComplete();

  Result<storage::PutObjectOutput> put = t.Put(2);
  ASSERT_TRUE(put.ok()) << ErrorText(put.error());
  EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  const std::vector<std::string>& events = t.sender.events;
  EXPECT_EQ(std::count(events.begin(), events.end(), "start create"), 2);
  EXPECT_EQ(t.sender.Find("start abort u1"), t.sender.events.size()) << "its own upload stays";
}

// Creates whose replies are all lost fail the upload after
// kMaxTriesWithoutProgress of them; no part is sent and nothing else asked.
TEST_F(MultipartTest, CreatesThatAllGoUnansweredFailInBoundedTries) {
  Service t;
  t.sender.Expect("POST", "/b/k?uploads").LoseReply().Times(kMaxTriesWithoutProgress);

  Result<storage::PutObjectOutput> put = t.Put(2);
  ASSERT_FALSE(put.ok());
  EXPECT_NE(ErrorText(put.error()).find("Empty reply from server"), std::string::npos)
      << ErrorText(put.error());
  EXPECT_EQ(t.sender.Requests().size(), static_cast<size_t>(kMaxTriesWithoutProgress));
  EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
}

// A Complete whose reply was lost may have stored the object: the client
// sends it again, and when that finds no upload (or no reply comes either)
// a HEAD settles it. The ETag the parts make means the object is this
// upload's: a success. Another ETag, or no object, fails the upload; the
// upload is aborted unless the service said it is gone.
TEST_F(MultipartTest, ALostCompleteIsSettledByTheObjectsETag) {
  const std::string ours = storage::MultipartEtag(PartEtags());
  struct Case {
    const char* name;
    bool resend_lost;       // the client's resend of the Complete is lost too
    int head_status;        // the HEAD's reply
    std::string head_etag;  // and its ETag
    bool ok;                // the upload succeeds
    std::string code;       // else, the error code
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"resend finds no upload, the object is ours", false, 200, ours, true, "", false},
      {"resend finds no upload, the object is another", false, 200, "\"0123-2\"", false,
       "NoSuchUpload", false},
      {"resend lost too, the object is ours", true, 200, ours, true, "", false},
      {"resend lost too, no object", true, 404, "", false, "RequestError", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service t;
    t.ExpectCreate("u1");
    for (int n = 1; n <= kParts; ++n) t.ExpectPart(n);
    t.sender.Expect("POST", "/b/k?uploadId=u1").LoseReply();
    if (c.resend_lost) {
      t.sender.Expect("POST", "/b/k?uploadId=u1").LoseReply();
    } else {
      t.sender.Expect("POST", "/b/k?uploadId=u1").Reply(404, {}, {ErrorDoc("NoSuchUpload")});
    }
    storage::HeaderList head;
    if (!c.head_etag.empty()) head.emplace_back("ETag", c.head_etag);
    t.sender.Expect("HEAD", "/b/k").Reply(c.head_status, head);
    if (c.aborted) t.ExpectAbort("u1");

    Result<storage::PutObjectOutput> put = t.Put(2);
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
    if (c.ok) {
      ASSERT_TRUE(put.ok()) << ErrorText(put.error());
      EXPECT_EQ(put->ETag, ours);
      continue;
    }
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(storage::ErrorCode(put.error()), c.code) << ErrorText(put.error());
  }
}

// A part that fails with a passing fault is sent again after a pause, its
// body read again from the file; one that keeps failing is given up after
// kMaxTriesWithoutProgress tries, and the upload is aborted with the part's
// failure, never completed.
TEST_F(MultipartTest, AFailingPartIsSentAgainThenGivenUpAndTheUploadAborted) {
  struct Case {
    const char* name;
    int failures;  // replies 500 to part 2 before it goes (kAlways: every one)
  };
  const std::vector<Case> cases = {
      {"fails for one try", 2},
      {"fails every time", ScriptedSender::kAlways},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool given_up = c.failures == ScriptedSender::kAlways;
    Service t;
    t.ExpectCreate("u1");
    for (int n = 1; n <= kParts; ++n) {
      if (n == 2) {
        t.sender.Expect("PUT", "/b/k?partNumber=2&uploadId=u1")
            .Reply(500, {}, {ErrorDoc("InternalError")})
            .Times(c.failures);
      }
      t.ExpectPart(n);
    }
    if (given_up) {
      t.ExpectAbort("u1");
    } else {
      t.ExpectComplete();
    }

    Result<storage::PutObjectOutput> put = t.Put(2);
    const std::vector<std::string> bodies = t.PartBodies(2);
    // Each try is sent once more by the client itself (a 500).
    ASSERT_EQ(bodies.size(), given_up ? 2u * kMaxTriesWithoutProgress : 3u);
    for (const std::string& body : bodies) EXPECT_TRUE(body == t.PartOfFile(2));
    if (!given_up) {
      ASSERT_TRUE(put.ok()) << ErrorText(put.error());
      EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(storage::ErrorCode(put.error()), "InternalError") << ErrorText(put.error());
    EXPECT_EQ(t.sender.Find("start complete"), t.sender.events.size());
    EXPECT_LT(t.sender.Find("start abort u1"), t.sender.events.size());
    // The script's part 2 that would have succeeded is left over.
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{"PUT /b/k?partNumber=2&uploadId=u1"});
  }
}

// A part that fails for good stops the upload: no part starts after it, the
// parts in flight end, and only then is the upload aborted.
TEST_F(MultipartTest, AFailedPartStartsNoMorePartsAndAbortsOnceThoseInFlightEnd) {
  Service t;
  t.ExpectCreate("u1");
  t.sender.Expect("PUT", "/b/k?partNumber=1&uploadId=u1")
      .Reply(403, {}, {ErrorDoc("AccessDenied")});
  t.ExpectPart(2);
  t.ExpectAbort("u1");

  Result<storage::PutObjectOutput> put = t.Put(2);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(storage::ErrorCode(put.error()), "AccessDenied") << ErrorText(put.error());
  EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  const std::vector<std::string>& events = t.sender.events;
  EXPECT_EQ(t.sender.Find("start part 3"), events.size()) << "a part started after the failure";
  EXPECT_LT(t.sender.Find("end part 2"), t.sender.Find("start abort u1"))
      << "aborted while a part was in flight";
  EXPECT_EQ(t.sender.Find("start complete"), events.size());
}

// Another step of the run fails while the upload's parts are in flight (a
// tree copy): the upload starts no more parts, lets those in flight end,
// aborts, and ends as given up; the run fails with the other step's error.
TEST_F(MultipartTest, ARunThatFailsElsewhereStopsTheUploadAndAbortsIt) {
  Service t;
  test_support::WriteFile(t.dir / "small", "a small file");
  t.ExpectCreate("u1");
  t.sender.Expect("PUT", "/b/small").Reply(403, {}, {ErrorDoc("AccessDenied")});
  t.ExpectPart(1);
  t.ExpectPart(2);
  t.ExpectAbort("u1");

  TransferOptions options;
  options.jobs = 3;
  options.part_size = kPart;
  Error big_end = NewError("never reported");
  Error run = RunSteps(&t.client, options, [&](Pipeline* pipeline) {
    if (Error err = AddFileUpload(pipeline, &t.client, t.file, {"b", "k", "", {}, {}}, options,
                                  [&](const Error& ended) { big_end = ended; }))
      return err;
    return AddFileUpload(pipeline, &t.client, t.dir / "small", {"b", "small", "", {}, {}}, options,
                         [](const Error&) {});
  });

  ASSERT_NE(run, nullptr);
  EXPECT_EQ(storage::ErrorCode(run), "AccessDenied") << ErrorText(run);
  EXPECT_EQ(big_end, Pipeline::Cancelled()) << ErrorText(big_end);
  EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  const std::vector<std::string>& events = t.sender.events;
  EXPECT_EQ(t.sender.Find("start part 3"), events.size()) << "a part started after the failure";
  EXPECT_LT(t.sender.Find("end part 1"), t.sender.Find("start abort u1"));
  EXPECT_LT(t.sender.Find("end part 2"), t.sender.Find("start abort u1"));
  EXPECT_EQ(t.sender.Find("start complete"), events.size());
}

// After a part is refused the upload is aborted. An abort that fails with a
// passing fault is sent again with the parts' pauses and bound; the run
// fails for the part alone once it goes through, or once the service says
// the upload is gone. One that never goes through (or is refused) adds the
// upload's bucket, key and id to the part's failure: its parts stay stored
// and the user must be able to remove it.
TEST_F(MultipartTest, AnAbortIsSentAgainAndOneThatNeverGoesThroughIsNamed) {
  struct Case {
    const char* name;
    int lost;         // aborts whose reply is lost first (kAlways: every one)
    int then_status;  // the reply to the next abort
    const char* then_code;
    bool named;     // the failure names the upload left open
    size_t aborts;  // aborts sent
  };
  const std::vector<Case> cases = {
      {"one try lost", 2, 204, "", false, 3},
      {"three tries lost", 6, 204, "", false, 7},
      {"lost, then the upload is gone", 2, 404, "NoSuchUpload", false, 3},
      {"every try lost", ScriptedSender::kAlways, 0, "", true, 2u * kMaxTriesWithoutProgress},
      {"refused", 0, 403, "AccessDenied", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service t;
    t.ExpectCreate("u1");
    t.sender.Expect("PUT", "/b/k?partNumber=1&uploadId=u1")
        .Reply(403, {}, {ErrorDoc("AccessDenied")});
    t.ExpectPart(2);
    if (c.lost != 0) t.sender.Expect("DELETE", "/b/k?uploadId=u1").LoseReply().Times(c.lost);
    if (c.then_status != 0) {
      t.sender.Expect("DELETE", "/b/k?uploadId=u1")
          .Reply(c.then_status, {}, {*c.then_code ? ErrorDoc(c.then_code) : ""});
    }

    Result<storage::PutObjectOutput> put = t.Put(2);
    ASSERT_FALSE(put.ok());
    const std::string text = ErrorText(put.error());
    const std::vector<SentRequest>& sent = t.sender.Requests();
    EXPECT_EQ(
        static_cast<size_t>(std::count_if(
            sent.begin(), sent.end(), [](const SentRequest& r) { return r.method == "DELETE"; })),
        c.aborts);
    EXPECT_EQ(t.sender.Find("start complete"), t.sender.events.size());
    if (!c.named) {
      EXPECT_EQ(storage::ErrorCode(put.error()), "AccessDenied") << text;
      EXPECT_EQ(text.find("could not be aborted"), std::string::npos) << text;
      EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
      continue;
    }
    // The part's own failure first, then the upload left open.
    const size_t part = text.find("AccessDenied");
    const size_t named = text.find("the upload u1 of vuro://b/k could not be aborted: ");
    ASSERT_NE(part, std::string::npos) << text;
    ASSERT_NE(named, std::string::npos) << text;
    EXPECT_LT(part, named) << text;
    EXPECT_NE(text.find("; its parts stay stored until it is aborted"), std::string::npos) << text;
  }
}

// An upload given up because another step of the run failed is named all
// the same when its abort never goes through: the upload's own end carries
// the text, and the run fails.
TEST_F(MultipartTest, AnUploadGivenUpForAnotherStepIsNamedWhenItsAbortFails) {
  Service t;
  test_support::WriteFile(t.dir / "small", "a small file");
  t.ExpectCreate("u1");
  t.sender.Expect("PUT", "/b/small").Reply(403, {}, {ErrorDoc("AccessDenied")});
  t.ExpectPart(1);
  t.ExpectPart(2);
  t.sender.Expect("DELETE", "/b/k?uploadId=u1").LoseReply().Times(ScriptedSender::kAlways);

  TransferOptions options;
  options.jobs = 3;
  options.part_size = kPart;
  Error big_end;
  Error run = RunSteps(&t.client, options, [&](Pipeline* pipeline) {
    if (Error err = AddFileUpload(pipeline, &t.client, t.file, {"b", "k", "", {}, {}}, options,
                                  [&](const Error& ended) { big_end = ended; }))
      return err;
    return AddFileUpload(pipeline, &t.client, t.dir / "small", {"b", "small", "", {}, {}}, options,
                         [](const Error&) {});
  });

  ASSERT_NE(run, nullptr);
  ASSERT_NE(big_end, nullptr);
  EXPECT_NE(big_end, Pipeline::Cancelled());
  EXPECT_EQ(ErrorText(big_end).find("the upload u1 of vuro://b/k could not be aborted: "), 0u)
      << ErrorText(big_end);
}

// The file is written to while its parts go up (here once part 1 has been
// read, in the part's own region): the parts may hold bytes of two states,
// so the upload is aborted once they have ended, never completed, and fails
// naming the file. That is also the failure when a part was refused for its
// digest meanwhile. A part whose ETag is not its MD5 (stored with other
// bytes) fails the upload likewise, not sent again.
TEST_F(MultipartTest, AFileChangedUnderItsPartsOrAPartStoredWithOtherBytesIsAborted) {
  struct Case {
    const char* name;
    bool rewritten;       // once part 2 starts
    std::string part3;    // the reply to part 3: "ok", "BadDigest", "other bytes"
    std::string failure;  // the upload's error text ("" for none), "@" for the file's path
  };
  const std::string other_md5 = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"unchanged", false, "ok", ""},
      {"rewritten", true, "ok", "@ changed while it was uploaded (not stored)"},
      {"rewritten, a part refused for its digest", true, "BadDigest",
       "@ changed while it was uploaded (not stored)"},
      {"unchanged, a part refused for its digest", false, "BadDigest", "BadDigest"},
      {"unchanged, a part stored with other bytes", false, "other bytes",
       "ETagMismatch: the stored part 3 differs from the bytes sent: its ETag \"" + other_md5 +
           "\" is not their MD5 \"" + storage::EtagText(PartEtag(3)) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service t;
    if (c.rewritten) {
      t.sender.on_start = [&t](const std::string& name) {
        if (name != "part 2") return;
        // After the tick of the file system clock that stamped the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const UniqueFd fd(::open(t.file.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::pwrite(fd.get(), "changed", 7, 0), 7);
      };
    }
    t.ExpectCreate("u1");
    for (int n = 1; n <= kParts; ++n) {
      if (n != 3 || c.part3 == "ok") {
        t.ExpectPart(n);
      } else if (c.part3 == "BadDigest") {
        t.sender.Expect("PUT", "/b/k?partNumber=3&uploadId=u1")
            .Reply(400, {}, {ErrorDoc("BadDigest")});
      } else {
        t.sender.Expect("PUT", "/b/k?partNumber=3&uploadId=u1")
            .Reply(200, {{"ETag", "\"" + other_md5 + "\""}});
      }
    }
    if (c.failure.empty()) {
      t.ExpectComplete();
    } else {
      t.ExpectAbort("u1");
    }

    Result<storage::PutObjectOutput> put = t.Put(2);
    t.sender.on_start = nullptr;
    const std::vector<std::string>& events = t.sender.events;
    EXPECT_EQ(t.PartBodies(3).size(), 1u) << "part 3 is not sent again";
    if (c.failure.empty()) {
      ASSERT_TRUE(put.ok()) << ErrorText(put.error());
      EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(put.ok());
    std::string failure = c.failure;
    if (failure[0] == '@') failure = t.file + failure.substr(1);
    if (c.failure == "BadDigest") {
      EXPECT_EQ(storage::ErrorCode(put.error()), "BadDigest") << ErrorText(put.error());
    } else {
      EXPECT_EQ(ErrorText(put.error()), failure);
    }
    EXPECT_EQ(t.sender.Find("start complete"), events.size()) << "completed";
    EXPECT_LT(t.sender.Find("start abort u1"), events.size()) << "not aborted";
    for (int n = 1; n <= kParts; ++n) {
      if (c.part3 == "ok" || n < 3) {
        EXPECT_LT(t.sender.Find("end part " + std::to_string(n)), t.sender.Find("start abort u1"));
      }
    }
    for (const SentRequest& r : t.sender.Requests())
      EXPECT_FALSE(r.method == "POST" && r.query.find("uploadId=") != std::string::npos);
  }
}

}  // namespace
}  // namespace rerizad
