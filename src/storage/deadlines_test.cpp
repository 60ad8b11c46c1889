// The limits that keep a request from waiting forever: the window rule over
// a reply body, the overall limit of a metadata reply, and an error body
// read only as far as it is kept. The client runs over a ScriptedSender,
// whose time leaps over idle waits, so no test waits the limits out.
#include "storage/deadlines.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/client_test_support.h"
#include "storage/storage_error.h"
#include "testing/scripted_sender.h"

namespace rerizad::storage {
namespace {

using clienttest::ClientTest;
using testkit::ScriptedSender;

// Pieces of `size` bytes every `every_ms` for `for_ms`: whether the window
// rule lets them all pass, and when it stops them.
struct PaceCase {
  const char* name;
  size_t size;
  int64_t every_ms;
  int64_t for_ms;
  std::optional<int64_t> stopped_at;  // none: every piece passes
};

TEST(BodyPace, PassesASlowLinkAndStopsADrip) {
  const std::vector<PaceCase> cases = {
      {"10 KiB/s for ten minutes", 1024, 100, 600'000, std::nullopt},
      {"1 KiB/s for ten minutes", 512, 500, 600'000, std::nullopt},
      {"a byte every half second", 1, 500, 600'000, 10'000},
      {"100 bytes a second", 100, 1000, 600'000, 10'000},
      {"a window's worth just in time, again and again", 4096, 9'999, 600'000, std::nullopt},
      {"a window's worth just too late", 4096, 10'001, 600'000, 10'001},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPace pace;
    std::optional<int64_t> stopped;
    for (int64_t t = 0; t <= c.for_ms && !stopped; t += c.every_ms)
      if (pace.Arrived(c.size, t)) stopped = t;
    EXPECT_EQ(stopped, c.stopped_at);
  }
}

TEST(BodyPace, TheWindowOpensWithTheFirstByte) {
  BodyPace pace;
  // However long the reply took to begin, its body then has a whole window.
  EXPECT_EQ(pace.Arrived(1, 50'000), nullptr);
  EXPECT_EQ(pace.Arrived(1, 59'000), nullptr);
  Error err = pace.Arrived(1, 60'000);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrorText(err),
            "the reply body is too slow: 2 bytes in 10 s (at least 4096 bytes are needed every "
            "10 s)");
}

// Runs the loop until `done` holds, for a quarter of an hour of the
// sender's time at most.
bool RunUntil(Client& client, const ScriptedSender& sender, const std::function<bool()>& done) {
  const int64_t until = sender.NowMs() + 900'000;
  while (!done() && sender.NowMs() < until) client.RunOnce(1000);
  return done();
}

using DeadlineTest = ClientTest;

// What a GetObject of bkt/k came to, and how many body bytes its sink got.
struct Fetched {
  std::optional<Result<GetObjectOutput>> done;
  uint64_t got = 0;
};

Fetched Fetch(Client& client, const ScriptedSender& sender) {
  Fetched f;
  GetObjectInput in;
  in.Bucket = "bkt";
  in.Key = "k";
  client.StartGetObject(
      in,
      [&f](const char*, size_t n) -> Error {
        f.got += n;
        return nullptr;
      },
      {}, [&f](Result<GetObjectOutput> r) { f.done = std::move(r); });
  RunUntil(client, sender, [&f] { return f.done.has_value(); });
  return f;
}

// A listing whose body drips and one that never begins both end in bounded
// time, each attempt by its own limit, after the client's one retry.
TEST_F(DeadlineTest, AListingEndsWhetherItDripsOrNeverComes) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSender::Expectation&)> answer;
    const char* failure;
    int64_t at_least_ms;  // of the sender's time, both attempts
    int64_t at_most_ms;
  };
  const std::vector<Case> cases = {
      {"a byte every half second",
       [](ScriptedSender::Expectation& e) {
         e.Reply(200, {}, {"<"}).Endless().NoLength().Drip(500);
       },
       "the reply body is too slow: 20 bytes in 10 s", 2 * kWindowMs, 2 * (kWindowMs + 1000)},
      {"the head never comes", [](ScriptedSender::Expectation& e) { e.Stall(); },
       "Operation timed out after 60000 milliseconds with 0 bytes received", 2 * kMetadataMs,
       2 * (kMetadataMs + 1000)},
      {"the body stops after its first bytes",
       [](ScriptedSender::Expectation& e) {
         e.Reply(200, {}, {"<ListBucketResult>"}).NoLength().StallAfter(5);
       },
       "Operation timed out after 60000 milliseconds with 5 bytes received", 2 * kMetadataMs,
       2 * (kMetadataMs + 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSender sender;
    c.answer(sender.Expect("GET", "/bkt").Times(2));
    Client client(Options(), sender);
    const int64_t start = sender.NowMs();
    std::optional<Result<ListObjectsOutput>> listed;
    ListObjectsInput in;
    in.Bucket = "bkt";
    client.StartListObjects(in, {}, [&](Result<ListObjectsOutput> r) { listed = std::move(r); });
    ASSERT_TRUE(RunUntil(client, sender, [&] { return listed.has_value(); }));
    ASSERT_FALSE(listed->ok());
    EXPECT_EQ(ErrorCode(listed->error()), "RequestError");
    EXPECT_NE(ErrorText(listed->error()).find(c.failure), std::string::npos)
        << ErrorText(listed->error());
    ASSERT_EQ(sender.Requests().size(), 2u);
    EXPECT_EQ(sender.Requests()[0].timeout_ms, kMetadataMs);
    const int64_t took = sender.NowMs() - start;
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LE(took, c.at_most_ms);
  }
}

// An object's bytes have no overall limit: a long body over a slow but
// real link arrives whole, however long it takes.
TEST_F(DeadlineTest, AnObjectOverASlowLinkArrivesWhole) {
  ScriptedSender sender;
  const std::string kib(1024, 'x');
  std::vector<std::string> chunks(600, kib);  // 600 KiB at 10 KiB/s: a minute
  sender.Expect("GET", "/bkt/k").Reply(200, {}, chunks).Drip(100);
  Client client(Options(), sender);
  const int64_t start = sender.NowMs();
  const Fetched fetched = Fetch(client, sender);
  ASSERT_TRUE(fetched.done.has_value());
  const std::optional<Result<GetObjectOutput>>& done = fetched.done;
  const uint64_t got = fetched.got;
  ASSERT_TRUE(done->ok()) << ErrorText(done->error());
  EXPECT_EQ(got, 600u * 1024);
  EXPECT_GE(sender.NowMs() - start, 60'000);
  EXPECT_EQ(sender.Requests().size(), 1u);
  EXPECT_EQ(sender.Requests()[0].timeout_ms, 0);
}

// A drip of an object's bytes fails its attempt in one window; the bytes
// already handed over cannot be taken back, so the client does not send it
// again (the transfer above it resumes, see transfer/again.h).
TEST_F(DeadlineTest, ADrippingObjectFailsInOneWindow) {
  ScriptedSender sender;
  sender.Expect("GET", "/bkt/k").Reply(200, {}, {"y"}).Endless().NoLength().Drip(500);
  Client client(Options(), sender);
  const int64_t start = sender.NowMs();
  const Fetched fetched = Fetch(client, sender);
  ASSERT_TRUE(fetched.done.has_value());
  const std::optional<Result<GetObjectOutput>>& done = fetched.done;
  const uint64_t got = fetched.got;
  ASSERT_FALSE(done->ok());
  EXPECT_EQ(ErrorCode(done->error()), "RequestError");
  EXPECT_NE(ErrorText(done->error()).find("too slow"), std::string::npos)
      << ErrorText(done->error());
  EXPECT_EQ(got, 20u);  // the 21st byte, ten seconds after the first, is refused
  EXPECT_LE(sender.NowMs() - start, kWindowMs + 1000);
  EXPECT_EQ(sender.Requests().size(), 1u);
}

// An error reply whose body never ends is read as far as it is kept, then
// taken as the reply it is: a 500, tried once more, then the failure.
TEST_F(DeadlineTest, AnEndlessErrorBodyIsReadOnlyAsFarAsItIsKept) {
  ScriptedSender sender;
  sender.Expect("GET", "/bkt/k")
      .Reply(500, {}, {std::string(16 * 1024, ' ')})
      .Endless()
      .NoLength()
      .Times(2);
  Client client(Options(), sender);
  const int64_t start = sender.NowMs();
  const Fetched fetched = Fetch(client, sender);
  ASSERT_TRUE(fetched.done.has_value());
  const std::optional<Result<GetObjectOutput>>& done = fetched.done;
  const uint64_t got = fetched.got;
  ASSERT_FALSE(done->ok());
  const StorageError* s = AsStorageError(done->error());
  ASSERT_NE(s, nullptr) << ErrorText(done->error());
  EXPECT_EQ(s->status(), 500);
  EXPECT_EQ(s->code(), "InternalServerError");
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(sender.Requests().size(), 2u);
  EXPECT_LE(sender.NowMs() - start, 1000);
}

}  // namespace
}  // namespace rerizad::storage
