// The download engine over a scripted sender: a GET cut after some bytes
// goes on from the first missing byte pinned to the ETag, with one job and
// in ranges; an object that changed, or a reply that is not the bytes asked
// for, fails the download with nothing of it in place; a reply longer than
// the bytes it is for is stopped at their end, one that closes short of them
// is a cut; the written file is checked against the ETag.
#include "transfer/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/digest.h"
#include "testing/scripted_sender.h"
#include "transfer/again.h"
#include "transfer/options.h"
#include "transfer/steps.h"
#include "util/output_file.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using testkit::ScriptedSender;

constexpr uint64_t kRange = kMinPartSize;  // the range size of these downloads
// Three ranges: two whole ones and a short last one.
constexpr uint64_t kRangedSize = 2 * kRange + 1000;

// An object as the service holds it: lower-case letters only, so that a
// refused reply's 'X' bytes show wherever they were written.
struct StoredObject {
  std::string bytes;
  std::string etag;
};

std::string Md5Hex(const std::string& data) {
  storage::Md5 md5;
  md5.Update(data.data(), data.size());
  return storage::HexOf(md5.Digest());
}

StoredObject Object(uint64_t size) {
  StoredObject object;
  object.bytes.resize(size);
  for (uint64_t i = 0; i < size; ++i)
    object.bytes[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  object.etag = "\"" + Md5Hex(object.bytes) + "\"";
  return object;
}

// `data` in pieces of 1 MiB at most, each handed over in one turn.
std::vector<std::string> Chunks(const std::string& data) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < data.size(); at += kMiB) chunks.push_back(data.substr(at, kMiB));
  return chunks;
}

std::string Span(uint64_t first, uint64_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

std::string ErrorDoc(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>scripted</Message><RequestId>R1</RequestId></Error>";
}

// Keys in the environment for the client of each test.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDDOWNLOADTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "download/test/secret", 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
  }
};

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-download-tests";
  o.max_retries = 1;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

TransferOptions Jobs(int jobs) {
  TransferOptions options;
  options.jobs = jobs;
  options.part_size = kRange;
  return options;
}

// How a scripted reply that stops short of its bytes ends: the connection
// breaks under a Content-Length, or the reply has none and its body ends
// when the connection closes in good order.
enum class Stop { kCut, kClosed };

// A client over a script of the object "b"/"k", and the two ways the
// commands download it.
struct Service {
  // The whole object's GET of a one-job download: a 200 reply, stopped at
  // `cut` if given.
  void ExpectWhole(const StoredObject& object, std::optional<uint64_t> cut,
                   storage::HeaderList extra = {}, Stop stop = Stop::kCut) {
    extra.emplace_back("ETag", object.etag);
    if (stop == Stop::kClosed) {
      sender.Expect("GET", "/b/k")
          .Reply(200, extra, Chunks(object.bytes.substr(0, cut.value_or(object.bytes.size()))))
          .NoLength();
      return;
    }
    auto& e = sender.Expect("GET", "/b/k").Reply(200, extra, Chunks(object.bytes));
    if (cut) e.CutAfter(*cut);
  }

  // The GETs that bring bytes `first` to `last` of `object` as 206 replies:
  // the one from `first`, then one from each of `cuts` (offsets in the
  // object, ascending), each reply before it stopped there. Every one but
  // the very first is pinned to the ETag; that one too when `pinned`.
  void ExpectRange(const StoredObject& object, uint64_t first, uint64_t last,
                   const std::vector<uint64_t>& cuts, bool pinned,
                   const storage::HeaderList& extra = {}, Stop stop = Stop::kCut) {
    std::vector<uint64_t> starts{first};
    starts.insert(starts.end(), cuts.begin(), cuts.end());
    for (size_t i = 0; i < starts.size(); ++i) {
      const uint64_t from = starts[i];
      const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : last + 1;
      storage::HeaderList headers = extra;
      headers.emplace_back("ETag", object.etag);
      headers.emplace_back("Content-Range",
                           "bytes " + Span(from, last) + "/" + std::to_string(object.bytes.size()));
      const uint64_t sent = stop == Stop::kClosed ? end : last + 1;
      auto& e = sender.Expect("GET", "/b/k")
                    .WithHeader("Range", "bytes=" + Span(from, last))
                    .Reply(206, headers, Chunks(object.bytes.substr(from, sent - from)));
      if (pinned || i > 0) e.WithHeader("If-Match", object.etag);
      if (stop == Stop::kClosed) {
        e.NoLength();
      } else if (end <= last) {
        e.CutAfter(end - from);
      }
    }
  }

  // The three ranges of a ranged download of `object`, `cuts` in each.
  void ExpectRanges(const StoredObject& object, const std::vector<std::vector<uint64_t>>& cuts,
                    const storage::HeaderList& extra = {}, Stop stop = Stop::kCut) {
    const uint64_t size = object.bytes.size();
    for (size_t i = 0; i < 3; ++i) {
      const uint64_t first = i * kRange;
      const uint64_t last = std::min(first + kRange, size) - 1;
      ExpectRange(object, first, last, cuts.at(i), i > 0, extra, stop);
    }
  }

  // What `object get --output` does: the destination opened, the download
  // run, the destination committed only after a success.
  struct Fetched {
    DownloadEnd end;
    std::string written;  // the bytes the download wrote, before any commit
    Error commit;
  };
  Fetched Get(const std::string& path, int jobs, std::optional<uint64_t> size = std::nullopt) {
    Fetched fetched;
    auto file = OutputFile::Open(path);
    if (!file.ok()) {
      ADD_FAILURE() << ErrorText(file.error());
      return fetched;
    }
    DownloadRequest request;
    request.bucket = "b";
    request.key = "k";
    request.file = file->get();
    request.size = size;
    fetched.end = DownloadOne(&client, request, Jobs(jobs));
    fetched.written = ReadFile((*file)->written_path());
    if (!fetched.end.err) fetched.commit = (*file)->Commit();
    return fetched;
  }

  // What a tree copy to local does: the download as one step of a run,
  // committed by the step.
  Error CopyDown(const std::string& root, const std::string& name, int jobs,
                 std::optional<uint64_t> size = std::nullopt) {
    const TransferOptions options = Jobs(jobs);
    return RunSteps(&client, options, [&](Pipeline* pipeline) {
      return AddDownload(pipeline, &client, {"b", "k"}, root, name, size, options,
                         [](const Error&) {});
    });
  }

  ScriptedSender sender;
  storage::Client client{Options(), sender};
};

// One job: each GET after a cut asks for the rest from the first missing
// byte, pinned to the first reply's ETag; the file is the object's bytes and
// passes the ETag check.
TEST_F(DownloadTest, OneJobGoesOnFromTheFirstMissingByteAfterEachCut) {
  struct Case {
    const char* name;
    std::vector<uint64_t> cuts;
  };
  const std::vector<Case> cases = {
      {"one cut", {400}},
      {"a cut in the resumed reply too", {400, 70000}},
      {"three cuts", {1, 2, 99999}},
  };
  const StoredObject object = Object(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    t.ExpectWhole(object, c.cuts.front());
    t.ExpectRange(object, c.cuts.front(), object.bytes.size() - 1,
                  std::vector<uint64_t>(c.cuts.begin() + 1, c.cuts.end()), true);

    Service::Fetched got = t.Get(dir / "f", 1);
    ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
    ASSERT_EQ(got.commit, nullptr) << ErrorText(got.commit);
    EXPECT_EQ(got.end.unchecked, "") << "the bytes were checked against the ETag";
    EXPECT_TRUE(ReadFile(dir / "f") == object.bytes) << "the file is the object's bytes";
    ASSERT_EQ(t.sender.Requests().size(), c.cuts.size() + 1);
    EXPECT_FALSE(t.sender.Requests()[0].HasHeader("Range"));
    EXPECT_FALSE(t.sender.Requests()[0].HasHeader("If-Match"));
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// In ranges: a cut range goes on from its first missing byte, pinned to the
// ETag, wherever the cut falls (the first range, read in order, or one of
// those at once); the file is whole and checked.
TEST_F(DownloadTest, RangesGoOnFromTheirFirstMissingByteAfterACut) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> cuts;  // per range, offsets in the object
  };
  const std::vector<Case> cases = {
      {"no cut", {{}, {}, {}}},
      {"a cut in the first range", {{kMiB + 17}, {}, {}}},
      {"a cut in a later range", {{}, {kRange + 2 * kMiB + 5}, {}}},
      {"two cuts in the last range", {{}, {}, {2 * kRange + 100, 2 * kRange + 500}}},
      {"a cut in every range", {{1}, {kRange + 1}, {2 * kRange + 999}}},
  };
  const StoredObject object = Object(kRangedSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    t.ExpectRanges(object, c.cuts);

    Service::Fetched got = t.Get(dir / "f", 4);
    ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
    ASSERT_EQ(got.commit, nullptr) << ErrorText(got.commit);
    EXPECT_EQ(got.end.unchecked, "");
    EXPECT_TRUE(ReadFile(dir / "f") == object.bytes) << "the file is the object's bytes";
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// With more than one job the first request asks for the first range; a
// service that ignores ranges sends the whole object at once, and an empty
// object, which has no first byte (416), is asked for whole: either way the
// file is the object, checked, and nothing more is asked.
TEST_F(DownloadTest, TheFirstRangesReplyCanEndARangedDownload) {
  const StoredObject whole = Object(kRangedSize);
  const StoredObject empty = Object(0);
  struct Case {
    const char* name;
    const StoredObject* object;
    std::function<void(Service&)> script;
  };
  const std::vector<Case> cases = {
      {"ranges ignored", &whole,
       [&](Service& t) {
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", "bytes=" + Span(0, kRange - 1))
             .Reply(200, {{"ETag", whole.etag}}, Chunks(whole.bytes));
       }},
      {"an empty object", &empty,
       [&](Service& t) {
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", "bytes=" + Span(0, kRange - 1))
             .Reply(416, {}, {ErrorDoc("InvalidRange")});
         t.ExpectWhole(empty, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    c.script(t);

    Service::Fetched got = t.Get(dir / "f", 4);
    ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
    ASSERT_EQ(got.commit, nullptr) << ErrorText(got.commit);
    EXPECT_EQ(got.end.unchecked, "");
    EXPECT_TRUE(ReadFile(dir / "f") == c.object->bytes);
    EXPECT_TRUE(test_support::Exists(dir / "f"));
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
    if (c.object == &empty) {
      ASSERT_EQ(t.sender.Requests().size(), 2u);
      EXPECT_FALSE(t.sender.Requests()[1].HasHeader("Range"));
    }
  }
}

// An object replaced between requests (412 to an If-Match) fails the
// download clearly, is not asked for again, and leaves the destination as
// it was: no file where there was none, the old bytes where there were.
TEST_F(DownloadTest, AnObjectThatChangedFailsAndLeavesNothingInPlace) {
  const StoredObject object = Object(kRangedSize);
  const std::string changed =
      "the object changed while it was downloaded (it no longer has the ETag " + object.etag +
      "): PreconditionFailed";
  struct Case {
    const char* name;
    int jobs;
    bool existed;  // the destination was there before
  };
  const std::vector<Case> cases = {
      {"one job, on the GET after a cut", 1, false},
      {"one job, an existing destination", 1, true},
      {"ranges, on a later range", 4, false},
      {"ranges, an existing destination", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    if (c.existed) test_support::WriteFile(dir / "f", "the old bytes");
    Service t;
    uint64_t changed_from = 400;
    if (c.jobs == 1) {
      t.ExpectWhole(object, 400);
    } else {
      t.ExpectRange(object, 0, kRange - 1, {}, false);
      changed_from = kRange;
    }
    const uint64_t changed_to = c.jobs == 1 ? kRangedSize - 1 : 2 * kRange - 1;
    t.sender.Expect("GET", "/b/k")
        .WithHeader("Range", "bytes=" + Span(changed_from, changed_to))
        .WithHeader("If-Match", object.etag)
        .Reply(412, {}, {ErrorDoc("PreconditionFailed")});
    if (c.jobs > 1) t.ExpectRange(object, 2 * kRange, kRangedSize - 1, {}, true);

    Error err = t.CopyDown(dir.path(), "f", c.jobs);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err).rfind(changed, 0), 0u) << ErrorText(err);
    EXPECT_EQ(test_support::Names(dir.path()),
              c.existed ? std::vector<std::string>{"f"} : std::vector<std::string>{});
    if (c.existed) {
      EXPECT_EQ(ReadFile(dir / "f"), "the old bytes");
    }
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// A reply that is not the bytes asked for (another range, the whole object,
// another size, no Content-Range) is refused before any of its bytes is
// written, and fails the download; nothing asks for it again.
TEST_F(DownloadTest, AReplyThatIsNotTheRangeAskedForIsRefusedUnwritten) {
  const StoredObject ranged = Object(kRangedSize);
  const StoredObject small = Object(100000);
  const std::string total = "/" + std::to_string(kRangedSize);
  const std::string second = Span(kRange, 2 * kRange - 1);
  // Range 2 of `ranged` answered with `kRange` bytes of 'X' under `status`
  // and `headers`, ranges 1 and 3 as they should be.
  const auto later_range = [&](Service& t, int status, const storage::HeaderList& headers) {
    t.ExpectRange(ranged, 0, kRange - 1, {}, false);
    t.sender.Expect("GET", "/b/k")
        .WithHeader("Range", "bytes=" + second)
        .Reply(status, headers, Chunks(std::string(kRange, 'X')));
    t.ExpectRange(ranged, 2 * kRange, kRangedSize - 1, {}, true);
  };
  const std::string later_asked = "\") is not the range asked for (bytes=" + second + ")";
  // The first range of `ranged` answered with 'X' bytes.
  const auto first_range = [&](Service& t, const storage::HeaderList& headers) {
    t.sender.Expect("GET", "/b/k")
        .WithHeader("Range", "bytes=" + Span(0, kRange - 1))
        .Reply(206, headers, Chunks(std::string(kRange, 'X')));
  };
  // The one-job GET of `small` cut at 400, then the rest answered with 'X'.
  const auto resumed = [&](Service& t, int status, const storage::HeaderList& headers) {
    t.ExpectWhole(small, 400);
    t.sender.Expect("GET", "/b/k")
        .WithHeader("Range", "bytes=400-99999")
        .Reply(status, headers, Chunks(std::string(100000, 'X')));
  };
  const std::string resumed_asked = "\") is not the bytes 400-99999 asked for";
  const std::string ranged_reply = "ranged download: the reply (status ";
  const std::string partial_reply = "partial reply: its Content-Range \"";
  const std::string resumed_reply = "resumed download: the reply (status ";
  struct Case {
    const char* name;
    int jobs;
    std::function<void(Service&)> script;
    std::string error;  // the start of the failure's text
  };
  const std::vector<Case> cases = {
      {"a later range answered with another range", 4,
       [&](Service& t) {
         later_range(t, 206, {{"ETag", ranged.etag}, {"Content-Range", "bytes 0-5242879" + total}});
       },
       ranged_reply + "206, Content-Range \"bytes 0-5242879" + total + later_asked},
      {"a later range answered from another byte to the right end", 4,
       [&](Service& t) {
         later_range(t, 206,
                     {{"ETag", ranged.etag},
                      {"Content-Range", "bytes " + Span(kRange + 1, 2 * kRange - 1) + total}});
       },
       ranged_reply + "206, Content-Range \"bytes " + Span(kRange + 1, 2 * kRange - 1) + total +
           later_asked},
      {"a later range answered whole", 4,
       [&](Service& t) {
         later_range(t, 200, {{"ETag", ranged.etag}});
       },
       ranged_reply + "200, Content-Range \"" + later_asked},
      {"a later range of an object of another size", 4,
       [&](Service& t) {
         later_range(t, 206, {{"ETag", ranged.etag}, {"Content-Range", "bytes " + second + "/1"}});
       },
       ranged_reply + "206, Content-Range \"bytes " + second + "/1" + later_asked},
      {"the first range answered from another byte", 4,
       [&](Service& t) {
         first_range(t, {{"ETag", ranged.etag}, {"Content-Range", "bytes 100-5242979" + total}});
       },
       partial_reply + "bytes 100-5242979" + total +
           "\" is not the range asked for (bytes=0-5242879)"},
      {"the first range answered with more than asked for", 4,
       [&](Service& t) {
         first_range(t, {{"ETag", ranged.etag}, {"Content-Range", "bytes 0-5242880" + total}});
       },
       partial_reply + "bytes 0-5242880" + total +
           "\" is longer than the range asked for (bytes=0-5242879)"},
      {"the first range answered without a Content-Range", 4,
       [&](Service& t) {
         first_range(t, {{"ETag", ranged.etag}});
       },
       partial_reply + "\" is not the range asked for (bytes=0-5242879)"},
      {"a resumed GET answered from the start", 1,
       [&](Service& t) {
         resumed(t, 206, {{"ETag", small.etag}, {"Content-Range", "bytes 0-99999/100000"}});
       },
       resumed_reply + "206, Content-Range \"bytes 0-99999/100000" + resumed_asked},
      {"a resumed GET answered whole", 1,
       [&](Service& t) {
         resumed(t, 200, {{"ETag", small.etag}});
       },
       resumed_reply + "200, Content-Range \"" + resumed_asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    c.script(t);

    Service::Fetched got = t.Get(dir / "f", c.jobs);
    ASSERT_NE(got.end.err, nullptr);
    EXPECT_EQ(ErrorText(got.end.err).rfind(c.error, 0), 0u) << ErrorText(got.end.err);
    EXPECT_TRUE(got.end.body_started);
    EXPECT_EQ(got.written.find('X'), std::string::npos) << "a refused byte was written";
    if (c.jobs == 1) {
      EXPECT_TRUE(got.written == small.bytes.substr(0, 400)) << "only the bytes before the cut";
    }
    EXPECT_EQ(test_support::Names(dir.path()), std::vector<std::string>{})
        << "nothing of the download is left";
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// A reply that brings more bytes than it is for, as far as the run knows
// them (the size a listing gave, the reply's Content-Range, the range asked
// for), is stopped on the chunk that would pass them: not a byte past them
// is written, the download fails without asking again, and nothing of it
// is left in place, whether `object get` or a tree copy runs it. The
// replies have no Content-Length (their bodies would end when the
// connection closes), and their bytes come round for ever.
TEST_F(DownloadTest, AReplyLongerThanItsBytesIsStoppedAtTheirEnd) {
  // Far past every object's end, the endless bodies close: should a
  // download let their bytes pass, the test fails instead of filling the
  // disk.
  constexpr uint64_t kGuard = 4 * kRange;
  const StoredObject ten = Object(10);
  const StoredObject small = Object(100000);
  const StoredObject ranged = Object(kRangedSize);
  const std::string junk(4096, 'X');
  const std::string total = "/" + std::to_string(kRangedSize);
  struct Case {
    const char* name;
    int jobs;
    std::optional<uint64_t> size;  // as a listing gave it
    const StoredObject* object;
    std::function<void(Service&)> script;
    std::string error;  // the start of the failure's text
    uint64_t written;   // of the object, in order, when the reply is stopped
  };
  const std::vector<Case> cases = {
      {"a whole object of a listed size", 1, 10, &ten,
       [&](Service& t) {
         t.sender.Expect("GET", "/b/k")
             .Reply(200, {{"ETag", ten.etag}}, {ten.bytes, junk})
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
       },
       "the reply brings more than the object's 10 bytes", 10},
      {"a listed size, bytes that pass it inside a chunk", 4, 10, &ten,
       [&](Service& t) {
         t.sender.Expect("GET", "/b/k")
             .Reply(200, {{"ETag", ten.etag}}, {ten.bytes.substr(0, 6), ten.bytes.substr(6) + "X"})
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
       },
       "the reply brings more than the object's 10 bytes", 6},
      {"a resumed reply past the end of its Content-Range", 1, std::nullopt, &small,
       [&](Service& t) {
         t.ExpectWhole(small, 400);
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", "bytes=400-99999")
             .WithHeader("If-Match", small.etag)
             .Reply(206, {{"ETag", small.etag}, {"Content-Range", "bytes 400-99999/100000"}},
                    {small.bytes.substr(400), junk})
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
       },
       "resumed download: the reply brings more than the bytes 400-99999 asked for", 100000},
      {"the first range past the end of its Content-Range", 4, std::nullopt, &ranged,
       [&](Service& t) {
         std::vector<std::string> chunks = Chunks(ranged.bytes.substr(0, kRange));
         chunks.push_back(junk);
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", "bytes=" + Span(0, kRange - 1))
             .Reply(
                 206,
                 {{"ETag", ranged.etag}, {"Content-Range", "bytes " + Span(0, kRange - 1) + total}},
                 chunks)
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
       },
       "partial reply: it brings more than the 5242880 bytes of its Content-Range (bytes "
       "0-5242879)",
       kRange},
      {"a later range past the range asked for", 4, std::nullopt, &ranged,
       [&](Service& t) {
         t.ExpectRange(ranged, 0, kRange - 1, {}, false);
         const std::string second = Span(kRange, 2 * kRange - 1);
         std::vector<std::string> chunks = Chunks(ranged.bytes.substr(kRange, kRange));
         chunks.push_back(junk);
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", "bytes=" + second)
             .WithHeader("If-Match", ranged.etag)
             .Reply(206, {{"ETag", ranged.etag}, {"Content-Range", "bytes " + second + total}},
                    chunks)
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
         t.ExpectRange(ranged, 2 * kRange, kRangedSize - 1, {}, true);
       },
       "ranged download: the reply brings more than the 5242880 bytes of the range asked for "
       "(bytes=5242880-10485759)",
       kRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("object get");
      TempDir dir("download");
      Service t;
      c.script(t);

      Service::Fetched got = t.Get(dir / "f", c.jobs, c.size);
      ASSERT_NE(got.end.err, nullptr);
      EXPECT_EQ(ErrorText(got.end.err).rfind(c.error, 0), 0u) << ErrorText(got.end.err);
      EXPECT_TRUE(got.end.body_started);
      EXPECT_LE(got.written.size(), c.object->bytes.size()) << "bytes past the object's end";
      EXPECT_EQ(got.written.find('X'), std::string::npos) << "a byte past the end was written";
      EXPECT_TRUE(got.written.substr(0, c.written) == c.object->bytes.substr(0, c.written));
      EXPECT_EQ(test_support::Names(dir.path()), std::vector<std::string>{})
          << "nothing of the download is left";
      EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{}) << "nothing more was asked for";
    }
    {
      SCOPED_TRACE("a tree copy over an existing file");
      TempDir dir("download");
      test_support::WriteFile(dir / "f", "the old bytes");
      Service t;
      c.script(t);

      Error err = t.CopyDown(dir.path(), "f", c.jobs, c.size);
      ASSERT_NE(err, nullptr);
      EXPECT_NE(ErrorText(err).find(c.error), std::string::npos) << ErrorText(err);
      EXPECT_EQ(test_support::Names(dir.path()), std::vector<std::string>{"f"});
      EXPECT_EQ(ReadFile(dir / "f"), "the old bytes");
    }
  }
}

// A reply that ends in good order by the transport's lights (no
// Content-Length: its body ends when the connection closes) but short of
// the bytes the run knows it is for is a cut: the rest is asked for from
// the first missing byte, pinned to the ETag, and the file ends as the
// object's bytes, checked. The length comes from a listing at one job,
// from the first range's Content-Range in ranges.
TEST_F(DownloadTest, AReplyThatClosesShortOfItsBytesGoesOnFromTheFirstMissingByte) {
  const StoredObject small = Object(100000);
  const StoredObject ranged = Object(kRangedSize);
  struct Case {
    const char* name;
    int jobs;
    std::optional<uint64_t> size;  // as a listing gave it
    const StoredObject* object;
    std::function<void(Service&)> script;
    bool tree_copy = false;  // run as a tree copy over an existing file
  };
  // The one-job GET of `small` closed at `stops[0]`, each resumed one at
  // the next stop, the last one whole.
  const auto one_job = [&](std::vector<uint64_t> stops) {
    return [&small, stops](Service& t) {
      t.ExpectWhole(small, stops.front(), {}, Stop::kClosed);
      t.ExpectRange(small, stops.front(), small.bytes.size() - 1,
                    std::vector<uint64_t>(stops.begin() + 1, stops.end()), true, {}, Stop::kClosed);
    };
  };
  const auto in_ranges = [&](std::vector<std::vector<uint64_t>> stops) {
    return [&ranged, stops](Service& t) { t.ExpectRanges(ranged, stops, {}, Stop::kClosed); };
  };
  const std::vector<Case> cases = {
      {"one job, closed once", 1, 100000, &small, one_job({40000})},
      {"one job, closed in the resumed reply too", 1, 100000, &small, one_job({400, 70000})},
      {"one job, closed before the first byte", 1, 100000, &small, one_job({0})},
      {"a tree copy, one job, closed once", 1, 100000, &small, one_job({99999}), true},
      {"ranges, the first range closed short", 4, std::nullopt, &ranged,
       in_ranges({{kMiB + 17}, {}, {}})},
      {"ranges, a later range closed short twice", 4, std::nullopt, &ranged,
       in_ranges({{}, {kRange + 5, kRange + 2 * kMiB}, {}})},
      {"ranges, the last range closed short", 4, std::nullopt, &ranged,
       in_ranges({{}, {}, {2 * kRange + 999}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    c.script(t);

    if (c.tree_copy) {
      test_support::WriteFile(dir / "f", "the old bytes");
      Error err = t.CopyDown(dir.path(), "f", c.jobs, c.size);
      ASSERT_EQ(err, nullptr) << ErrorText(err);
    } else {
      Service::Fetched got = t.Get(dir / "f", c.jobs, c.size);
      ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
      ASSERT_EQ(got.commit, nullptr) << ErrorText(got.commit);
      EXPECT_EQ(got.end.unchecked, "") << "the bytes were checked against the ETag";
    }
    EXPECT_TRUE(ReadFile(dir / "f") == c.object->bytes) << "the file is the object's bytes";
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{}) << "the rest was asked for";
  }
}

// A first reply of the whole object without a Content-Length (its body ends
// when its connection closes), of an object whose size the run does not know
// (no listing, no Content-Range), is refused before any of its bytes is
// written: a HEAD pinned to its ETag tells the size, and a GET pinned to it
// asks for the bytes again, held to that size. A short body is then a cut
// whose rest is asked for, and the file ends as the object's bytes. The
// refused replies bring 'X' bytes, which would show wherever they were
// written.
TEST_F(DownloadTest, AReplyThatTellsNoLengthOfAnObjectOfUnknownSizeIsAskedForAgainAtItsSize) {
  constexpr uint64_t kGuard = 4 * kRange;  // where the endless refused bodies close
  const StoredObject small = Object(100000);
  const std::string junk(4096, 'X');
  const std::string size = std::to_string(small.bytes.size());
  const std::string first_range = "bytes=" + Span(0, kRange - 1);
  struct Case {
    const char* name;
    int jobs;
    bool etag;  // the replies have an ETag, and the later requests are pinned to it
    std::function<void(Service&, const storage::HeaderList&)> refused;  // the first GET
    std::function<void(Service&, const storage::HeaderList&)> again;    // what follows the HEAD
    std::vector<std::string> methods;                                   // of every request
  };
  // The GET after the HEAD of a one-job download.
  const auto whole_again = [&](Service & t, const storage::HeaderList& etag) -> auto& {
    auto& e = t.sender.Expect("GET", "/b/k");
    if (!etag.empty()) e.WithHeader("If-Match", small.etag);
    return e;
  };
  const auto endless = [&](Service& t, const storage::HeaderList& etag) {
    t.sender.Expect("GET", "/b/k").Reply(200, etag, {junk}).NoLength().Endless().CutAfter(kGuard);
  };
  const auto whole = [&](Service& t, const storage::HeaderList& etag) {
    whole_again(t, etag).Reply(200, etag, Chunks(small.bytes));
  };
  const std::vector<Case> cases = {
      {"a short body, then one closed short too, then the rest",
       1,
       true,
       [&](Service& t, const storage::HeaderList& etag) {
         t.sender.Expect("GET", "/b/k").Reply(200, etag, {std::string(40000, 'X')}).NoLength();
       },
       [&](Service& t, const storage::HeaderList& etag) {
         whole_again(t, etag).Reply(200, etag, Chunks(small.bytes.substr(0, 40000))).NoLength();
         t.ExpectRange(small, 40000, small.bytes.size() - 1, {}, true, {}, Stop::kClosed);
       },
       {"GET", "HEAD", "GET", "GET"}},
      {"an endless body, then the whole object", 1, true, endless, whole, {"GET", "HEAD", "GET"}},
      {"an empty body, then the whole object",
       1,
       true,
       [&](Service& t, const storage::HeaderList& etag) {
         t.sender.Expect("GET", "/b/k").Reply(200, etag, {}).NoLength();
       },
       whole,
       {"GET", "HEAD", "GET"}},
      {"no ETag: nothing to pin to", 1, false, endless, whole, {"GET", "HEAD", "GET"}},
      {"in ranges, the first range answered whole",
       4,
       true,
       [&](Service& t, const storage::HeaderList& etag) {
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", first_range)
             .Reply(200, etag, {junk})
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
       },
       [&](Service& t, const storage::HeaderList& etag) {
         storage::HeaderList headers = etag;
         headers.emplace_back("Content-Range", "bytes 0-99999/" + size);
         whole_again(t, etag)
             .WithHeader("Range", first_range)
             .Reply(206, headers, Chunks(small.bytes))
             .NoLength();
       },
       {"GET", "HEAD", "GET"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const storage::HeaderList etag = c.etag ? storage::HeaderList{{"ETag", small.etag}}
                                            : storage::HeaderList{};
    TempDir dir("download");
    Service t;
    c.refused(t, etag);
    auto& head = t.sender.Expect("HEAD", "/b/k");
    if (c.etag) head.WithHeader("If-Match", small.etag);
    storage::HeaderList told = etag;
    told.emplace_back("Content-Length", size);
    head.Reply(200, told);
    c.again(t, etag);

    Service::Fetched got = t.Get(dir / "f", c.jobs);
    ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
    ASSERT_EQ(got.commit, nullptr) << ErrorText(got.commit);
    EXPECT_TRUE(ReadFile(dir / "f") == small.bytes) << "the file is the object's bytes";
    EXPECT_EQ(got.end.unchecked.empty(), c.etag) << got.end.unchecked;
    std::vector<std::string> methods;
    for (const auto& sent : t.sender.Requests()) methods.push_back(sent.method);
    EXPECT_EQ(methods, c.methods);
    ASSERT_GE(t.sender.Requests().size(), 3u);
    EXPECT_FALSE(t.sender.Requests()[0].HasHeader("If-Match"));
    for (size_t i : {1, 2})
      EXPECT_EQ(t.sender.Requests()[i].HasHeader("If-Match"), c.etag) << "request " << i;
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// After a refused reply that tells no length, the download fails with
// nothing of it in place when the size cannot be learnt (the HEAD fails or
// tells none), when the object changed meanwhile (the pinned HEAD or GET is
// answered 412, or the GET brings another ETag), or when the GET, held to
// the size the HEAD told, brings more than it: not a byte past that size is
// written, and nothing more is asked for.
TEST_F(DownloadTest, AReplyThatTellsNoLengthFailsWhenItsSizeCannotBeHeldTo) {
  constexpr uint64_t kGuard = 4 * kRange;
  const StoredObject ten = Object(10);
  const std::string junk(4096, 'X');
  const storage::HeaderList etag{{"ETag", ten.etag}};
  const storage::HeaderList told{{"ETag", ten.etag}, {"Content-Length", "10"}};
  const std::string no_length =
      "the service told no length for the object: the GET reply had no Content-Length, ";
  const std::string changed =
      "the object changed while it was downloaded (it no longer has the ETag " + ten.etag + "): ";
  struct Case {
    const char* name;
    std::function<void(Service&)> after;  // what follows the refused GET
    std::string error;                    // the start of the failure's text
    size_t requests;
  };
  const auto pinned_head = [&](Service & t) -> auto& {
    return t.sender.Expect("HEAD", "/b/k").WithHeader("If-Match", ten.etag);
  };
  const auto pinned_get = [&](Service & t) -> auto& {
    return t.sender.Expect("GET", "/b/k").WithHeader("If-Match", ten.etag);
  };
  const std::vector<Case> cases = {
      {"the GET held to the size brings more than it",
       [&](Service& t) {
         pinned_head(t).Reply(200, told);
         pinned_get(t)
             .Reply(200, etag, {ten.bytes.substr(0, 6), ten.bytes.substr(6) + "X", junk})
             .NoLength()
             .Endless()
             .CutAfter(kGuard);
       },
       "the reply brings more than the object's 10 bytes", 3},
      {"the HEAD refused", [&](Service& t) { pinned_head(t).Reply(403, {}); },
       no_length + "and its HEAD failed: ", 2},
      {"the HEAD without a Content-Length",
       [&](Service& t) { pinned_head(t).Reply(200, etag).NoLength(); },
       no_length + "nor had the HEAD reply", 2},
      {"the HEAD answered 412", [&](Service& t) { pinned_head(t).Reply(412, {}); }, changed, 2},
      {"the GET answered 412",
       [&](Service& t) {
         pinned_head(t).Reply(200, told);
         pinned_get(t).Reply(412, {}, {ErrorDoc("PreconditionFailed")});
       },
       changed, 3},
      {"the GET with another ETag",
       [&](Service& t) {
         pinned_head(t).Reply(200, told);
         pinned_get(t).Reply(200, {{"ETag", "\"other\""}}, {std::string(10, 'X')});
       },
       changed + "the reply has the ETag \"other\"", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    t.sender.Expect("GET", "/b/k").Reply(200, etag, {junk}).NoLength().Endless().CutAfter(kGuard);
    c.after(t);

    Service::Fetched got = t.Get(dir / "f", 1);
    ASSERT_NE(got.end.err, nullptr);
    EXPECT_EQ(ErrorText(got.end.err).rfind(c.error, 0), 0u) << ErrorText(got.end.err);
    EXPECT_TRUE(got.end.body_started);
    EXPECT_LE(got.written.size(), ten.bytes.size()) << "bytes past the object's end";
    EXPECT_EQ(got.written.find('X'), std::string::npos) << "a refused byte was written";
    EXPECT_TRUE(got.written == ten.bytes.substr(0, got.written.size()));
    EXPECT_EQ(test_support::Names(dir.path()), std::vector<std::string>{})
        << "nothing of the download is left";
    EXPECT_EQ(t.sender.Requests().size(), c.requests);
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// A reply that tells its length, or one without it of a size the run knows,
// costs no request beyond its GET.
TEST_F(DownloadTest, AReplyThatTellsItsLengthCostsNoOtherRequest) {
  const StoredObject small = Object(100000);
  struct Case {
    const char* name;
    int jobs;
    std::optional<uint64_t> size;  // as a listing gave it
    std::function<void(Service&)> script;
  };
  const std::vector<Case> cases = {
      {"a whole reply with its Content-Length", 1, std::nullopt,
       [&](Service& t) { t.ExpectWhole(small, std::nullopt); }},
      {"a whole reply without one, of a listed size", 1, 100000,
       [&](Service& t) { t.ExpectWhole(small, std::nullopt, {}, Stop::kClosed); }},
      {"the first range without one, under its Content-Range", 4, std::nullopt,
       [&](Service& t) {
         t.sender.Expect("GET", "/b/k")
             .WithHeader("Range", "bytes=" + Span(0, kRange - 1))
             .Reply(206, {{"ETag", small.etag}, {"Content-Range", "bytes 0-99999/100000"}},
                    Chunks(small.bytes))
             .NoLength();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("download");
    Service t;
    c.script(t);

    Service::Fetched got = t.Get(dir / "f", c.jobs, c.size);
    ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
    EXPECT_TRUE(ReadFile(dir / "f") == small.bytes);
    ASSERT_EQ(t.sender.Requests().size(), 1u);
    EXPECT_EQ(t.sender.Requests()[0].method, "GET");
  }
}

// A GET after a cut that brings no byte is sent again after longer and
// longer pauses, and after kMaxTriesWithoutProgress such tries the download
// fails with the fault of the link.
TEST_F(DownloadTest, ResumesThatBringNothingAreGivenUpInBoundedTries) {
  // The first reply brings real progress (at least 4 KiB), the others none.
  const StoredObject object = Object(10000);
  Service t;
  t.ExpectWhole(object, 5000);
  t.sender.Expect("GET", "/b/k")
      .WithHeader("Range", "bytes=5000-9999")
      .WithHeader("If-Match", object.etag)
      .Reply(206, {{"ETag", object.etag}, {"Content-Range", "bytes 5000-9999/10000"}},
             {object.bytes.substr(5000)})
      .CutAfter(0)
      .Times(ScriptedSender::kAlways);
  TempDir dir("download");

  Service::Fetched got = t.Get(dir / "f", 1);
  ASSERT_NE(got.end.err, nullptr);
  EXPECT_NE(ErrorText(got.end.err).find("transfer closed with 5000 bytes remaining to read"),
            std::string::npos)
      << ErrorText(got.end.err);
  EXPECT_TRUE(got.end.body_started);
  // Each try is sent once more by the client itself, as no byte came.
  EXPECT_EQ(t.sender.Requests().size(), 1u + 2 * kMaxTriesWithoutProgress);
}

// The bytes written to the file are read back and checked against the
// object's ETag, in one job and in ranges that arrive in any order: a plain
// MD5, or the ETag of an object of parts whose part size the object's
// metadata records or the service tells (HEAD partNumber=1). A byte changed
// on the way fails the download and leaves nothing.
TEST_F(DownloadTest, TheWrittenFileIsCheckedAgainstTheETag) {
  const StoredObject plain = Object(kRangedSize);
  constexpr uint64_t kStoredPart = 8 * kMiB;  // two parts
  storage::PartsMd5 parts_md5(kStoredPart);
  parts_md5.Update(plain.bytes.data(), plain.bytes.size());
  StoredObject in_parts = plain;
  in_parts.etag = "\"" + parts_md5.Etag() + "\"";
  struct Case {
    const char* name;
    const StoredObject* object;
    storage::HeaderList extra;  // of every GET reply
    bool asks_part_size;
  };
  const std::vector<Case> cases = {
      {"a plain MD5", &plain, {}, false},
      {"parts of a recorded size",
       &in_parts,
       {{std::string("x-amz-meta-") + kPartSizeMeta, std::to_string(kStoredPart)}},
       false},
      {"parts of a size the service tells", &in_parts, {}, true},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      for (bool flipped : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs) +
                     (flipped ? ", a byte changed" : ""));
        StoredObject sent = *c.object;
        if (flipped) sent.bytes[kRange + 3 * kMiB + 3] = 'Z';
        Service t;
        if (jobs == 1) {
          t.ExpectWhole(sent, std::nullopt, c.extra);
        } else {
          t.ExpectRanges(sent, {{}, {}, {}}, c.extra);
        }
        if (c.asks_part_size) {
          t.sender.Expect("HEAD", "/b/k?partNumber=1")
              .Reply(200, {{"Content-Length", std::to_string(kStoredPart)},
                           {"ETag", in_parts.etag},
                           {"x-amz-mp-parts-count", "2"}});
        }
        TempDir dir("download");

        Service::Fetched got = t.Get(dir / "f", jobs);
        EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
        if (!flipped) {
          ASSERT_EQ(got.end.err, nullptr) << ErrorText(got.end.err);
          EXPECT_EQ(got.end.unchecked, "");
          EXPECT_TRUE(ReadFile(dir / "f") == plain.bytes);
          continue;
        }
        ASSERT_NE(got.end.err, nullptr);
        EXPECT_EQ(ErrorText(got.end.err).rfind("checksum mismatch: ", 0), 0u)
            << ErrorText(got.end.err);
        EXPECT_EQ(test_support::Names(dir.path()), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace rerizad
