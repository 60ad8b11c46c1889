#include "storage/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/body.h"
#include "testing/loopback_server.h"

namespace rerizad::storage {
namespace {

TEST(ChooseCaLocation, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;  // expected
    std::string dir;   // expected
  };
  const Case cases[] = {
      {"nothing set: libcurl's default", {}, "", ""},
      {"AWS_CA_BUNDLE", {{"AWS_CA_BUNDLE", "/a/bundle.pem"}}, "/a/bundle.pem", ""},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/s/cert.pem"}}, "/s/cert.pem", ""},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/s/certs"}}, "", "/s/certs"},
      {"AWS_CA_BUNDLE wins over both",
       {{"AWS_CA_BUNDLE", "/a/bundle.pem"},
        {"SSL_CERT_FILE", "/s/cert.pem"},
        {"SSL_CERT_DIR", "/s/certs"}},
       "/a/bundle.pem",
       ""},
      {"SSL_CERT_FILE wins over SSL_CERT_DIR",
       {{"SSL_CERT_FILE", "/s/cert.pem"}, {"SSL_CERT_DIR", "/s/certs"}},
       "/s/cert.pem",
       ""},
      {"an empty AWS_CA_BUNDLE is unset",
       {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", "/s/cert.pem"}},
       "/s/cert.pem",
       ""},
      {"empty files fall through to the folder",
       {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/s/certs"}},
       "",
       "/s/certs"},
      {"everything empty",
       {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       "",
       ""},
      {"other variables are not read",
       {{"CURL_CA_BUNDLE", "/c/bundle.pem"}, {"SSL_CERT", "/x"}, {"AWS_CA_PATH", "/y"}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaLocation got = ChooseCaLocation([&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.file, c.file);
    EXPECT_EQ(got.dir, c.dir);
  }
}

using testkit::LoopbackServer;
using testkit::RecordedRequest;
using testkit::Reply;
using testkit::ScriptedReply;

// A body of about 256 KiB made from the request's path, so that each
// exchange can tell its own from another's.
std::string BodyFor(const std::string& target) {
  std::string body;
  for (int i = 0; body.size() < 256 * 1024; ++i) body += target + "#" + std::to_string(i) + ";";
  return body;
}

// GETs are answered with their path's body; other requests with what they
// sent, behind their method.
ScriptedReply EchoReply(const RecordedRequest& r) {
  if (r.method == "GET") return Reply(200, "OK", {}, BodyFor(r.target));
  return Reply(200, "OK", {}, r.method + " " + r.body);
}

// What one exchange saw.
struct Seen {
  std::string body;
  bool done = false;
  HttpOutcome outcome;
};

void StartInto(Transport& t, HttpRequest request, const std::shared_ptr<Seen>& seen) {
  t.Start(
      std::move(request),
      [seen](const HttpReply&, const char* data, size_t n) -> Error {
        seen->body.append(data, n);
        return nullptr;
      },
      [seen](HttpOutcome out) {
        seen->outcome = std::move(out);
        seen->done = true;
      });
}

HttpRequest Get(const LoopbackServer& server, const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.url = server.url() + path;
  return r;
}

// Runs the loop until nothing is pending, at most about ten seconds.
void RunUntilIdle(Transport& t) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.Pending() > 0 && std::chrono::steady_clock::now() < deadline) t.RunOnce(100);
}

// Runs one exchange to its end, the others started before it moving too.
HttpOutcome Perform(Transport& t, const HttpRequest& request, const ReplyBodyHandler& on_body) {
  HttpOutcome result;
  bool finished = false;
  t.Start(request, on_body, [&](HttpOutcome out) {
    result = std::move(out);
    finished = true;
  });
  while (!finished) t.RunOnce(1000);
  return result;
}

// Exchanges started together run at once, each on a connection of its own,
// and each gets its own reply; a second round reuses those connections.
TEST(Transport, ExchangesAtOnceGetTheirOwnRepliesOnReusedConnections) {
  LoopbackServer server;
  server.Respond(EchoReply);
  Transport t(TransportOptions{});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::shared_ptr<Seen>> seen;
    std::vector<std::unique_ptr<StringBody>> bodies;
    for (int i = 0; i < 6; ++i) {
      seen.push_back(std::make_shared<Seen>());
      HttpRequest r = Get(server, "/round" + std::to_string(round) + "/key" + std::to_string(i));
      if (i % 3 == 2) {
        // An upload among the downloads.
        bodies.push_back(std::make_unique<StringBody>("sent by " + std::to_string(i)));
        r.method = "PUT";
        r.body = bodies.back().get();
        r.body_size = ("sent by " + std::to_string(i)).size();
      }
      StartInto(t, r, seen.back());
    }
    EXPECT_EQ(t.Pending(), 6u);
    RunUntilIdle(t);
    EXPECT_EQ(t.Pending(), 0u);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("exchange " + std::to_string(i));
      const Seen& s = *seen[static_cast<size_t>(i)];
      ASSERT_TRUE(s.done);
      EXPECT_EQ(s.outcome.failure, nullptr) << ErrorText(s.outcome.failure);
      EXPECT_EQ(s.outcome.reply.status, 200);
      EXPECT_EQ(s.outcome.sends, 1);
      const std::string path = "/round" + std::to_string(round) + "/key" + std::to_string(i);
      if (i % 3 == 2) {
        EXPECT_EQ(s.body, "PUT sent by " + std::to_string(i));
      } else {
        EXPECT_TRUE(s.body == BodyFor(path)) << "a body of " << s.body.size() << " bytes";
      }
    }
  }

  const std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 12u);
  // The first round ran at once: six connections; the second opened none.
  std::set<int> first, second;
  for (const RecordedRequest& r : requests)
    (r.target.rfind("/round0/", 0) == 0 ? first : second).insert(r.connection);
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(server.Accepts(), 6);
  for (int c : second) EXPECT_TRUE(first.count(c)) << "connection " << c;
}

TEST(Transport, OneAfterAnotherUseOneConnection) {
  LoopbackServer server;
  server.Respond(EchoReply);
  Transport t(TransportOptions{});
  for (int i = 0; i < 4; ++i) {
    std::string body;
    HttpOutcome out = Perform(t, Get(server, "/k" + std::to_string(i)),
                              [&body](const HttpReply&, const char* data, size_t n) -> Error {
                                body.append(data, n);
                                return nullptr;
                              });
    EXPECT_EQ(out.failure, nullptr) << ErrorText(out.failure);
    EXPECT_TRUE(body == BodyFor("/k" + std::to_string(i)));
  }
  EXPECT_EQ(server.Accepts(), 1);
}

// One exchange waited for to its end while others started before it
// move too; every one gets its own reply.
TEST(Transport, OneWaitedForWhileOthersRun) {
  LoopbackServer server;
  server.Respond(EchoReply);
  Transport t(TransportOptions{});
  auto a = std::make_shared<Seen>();
  auto b = std::make_shared<Seen>();
  StartInto(t, Get(server, "/a"), a);
  StartInto(t, Get(server, "/b"), b);
  std::string body;
  HttpOutcome out =
      Perform(t, Get(server, "/c"), [&body](const HttpReply&, const char* data, size_t n) -> Error {
        body.append(data, n);
        return nullptr;
      });
  EXPECT_EQ(out.failure, nullptr) << ErrorText(out.failure);
  EXPECT_EQ(out.reply.status, 200);
  EXPECT_TRUE(body == BodyFor("/c"));
  RunUntilIdle(t);
  for (const auto& [name, seen] : {std::pair{"/a", a}, std::pair{"/b", b}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(seen->done);
    EXPECT_EQ(seen->outcome.failure, nullptr);
    EXPECT_TRUE(seen->body == BodyFor(name));
  }
  // The three ran at once.
  EXPECT_EQ(server.Accepts(), 3);
}

// A receiver that refuses the body ends its exchange with that refusal;
// the exchanges beside it, and later ones, are not disturbed.
TEST(Transport, RefusedBodyEndsOnlyItsExchange) {
  LoopbackServer server;
  server.Respond(EchoReply);
  Transport t(TransportOptions{});
  auto a = std::make_shared<Seen>();
  auto c = std::make_shared<Seen>();
  HttpOutcome refused_outcome;
  bool refused_done = false;
  int refused_calls = 0;
  const Error disk_full = NewError("disk full");
  StartInto(t, Get(server, "/a"), a);
  t.Start(
      Get(server, "/b"),
      [&](const HttpReply& reply, const char*, size_t) -> Error {
        ++refused_calls;
        EXPECT_EQ(reply.status, 200);
        return disk_full;
      },
      [&](HttpOutcome out) {
        refused_outcome = std::move(out);
        refused_done = true;
      });
  StartInto(t, Get(server, "/c"), c);
  RunUntilIdle(t);

  ASSERT_TRUE(refused_done);
  EXPECT_EQ(refused_calls, 1);
  EXPECT_EQ(refused_outcome.aborted_by, disk_full);
  ASSERT_NE(refused_outcome.failure, nullptr);
  EXPECT_NE(ErrorText(refused_outcome.failure).find("disk full"), std::string::npos)
      << ErrorText(refused_outcome.failure);
  EXPECT_NE(ErrorText(refused_outcome.failure).find("Get \"" + server.url() + "/b\""),
            std::string::npos)
      << ErrorText(refused_outcome.failure);
  for (const auto& [name, seen] : {std::pair{"/a", a}, std::pair{"/c", c}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(seen->done);
    EXPECT_EQ(seen->outcome.failure, nullptr) << ErrorText(seen->outcome.failure);
    EXPECT_EQ(seen->outcome.aborted_by, nullptr);
    EXPECT_TRUE(seen->body == BodyFor(name));
  }

  // The transport goes on as before.
  auto d = std::make_shared<Seen>();
  StartInto(t, Get(server, "/d"), d);
  RunUntilIdle(t);
  ASSERT_TRUE(d->done);
  EXPECT_EQ(d->outcome.failure, nullptr) << ErrorText(d->outcome.failure);
  EXPECT_TRUE(d->body == BodyFor("/d"));
}

// Timers run from RunOnce in the order they fall due, never early.
TEST(Transport, TimersRunInTheOrderTheyFallDue) {
  Transport t(TransportOptions{});
  std::vector<std::string> ran;
  std::vector<int64_t> at;
  const auto start = std::chrono::steady_clock::now();
  const auto timer = [&](const char* name) {
    return [&, name] {
      ran.push_back(name);
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    };
  };
  t.After(450, timer("450"));
  t.After(150, timer("150"));
  t.After(300, timer("300"));
  t.After(0, timer("0"));
  t.After(-5, timer("-5"));
  EXPECT_EQ(t.Pending(), 5u);
  EXPECT_TRUE(ran.empty()) << "a timer ran outside RunOnce";
  RunUntilIdle(t);
  EXPECT_EQ(ran, (std::vector<std::string>{"0", "-5", "150", "300", "450"}));
  ASSERT_EQ(at.size(), 5u);
  EXPECT_GE(at[2], 150);
  EXPECT_GE(at[3], 300);
  EXPECT_GE(at[4], 450);
}

// A timer set ahead neither holds an exchange back (the loop wakes for the
// network, not only for the timer) nor is run early by it.
TEST(Transport, TimerDoesNotHoldExchangesBack) {
  LoopbackServer server;
  server.Respond(EchoReply);
  Transport t(TransportOptions{});
  bool fired = false;
  t.After(3000, [&fired] { fired = true; });
  auto a = std::make_shared<Seen>();
  StartInto(t, Get(server, "/a"), a);
  while (!a->done && !fired) t.RunOnce(3000);
  ASSERT_TRUE(a->done);
  EXPECT_FALSE(fired);
  EXPECT_EQ(a->outcome.failure, nullptr);
  EXPECT_TRUE(a->body == BodyFor("/a"));
  EXPECT_EQ(t.Pending(), 1u);  // the timer
  // The same with an exchange started from a timer.
  auto b = std::make_shared<Seen>();
  t.After(0, [&] { StartInto(t, Get(server, "/b"), b); });
  while (!b->done && !fired) t.RunOnce(3000);
  ASSERT_TRUE(b->done);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(b->body == BodyFor("/b"));
}

// An exchange that cannot start (nothing listens) ends from the loop with
// its failure, beside one that succeeds.
TEST(Transport, FailedExchangeBesideAGoodOne) {
  LoopbackServer server;
  server.Respond(EchoReply);
  Transport t(TransportOptions{});
  auto bad = std::make_shared<Seen>();
  auto good = std::make_shared<Seen>();
  HttpRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(testkit::ClosedPort()) + "/x";
  StartInto(t, r, bad);
  StartInto(t, Get(server, "/good"), good);
  EXPECT_FALSE(bad->done);  // never from inside Start
  RunUntilIdle(t);
  ASSERT_TRUE(bad->done);
  ASSERT_NE(bad->outcome.failure, nullptr);
  EXPECT_EQ(bad->outcome.aborted_by, nullptr);
  EXPECT_EQ(bad->outcome.reply.status, 0);
  EXPECT_TRUE(bad->body.empty());
  ASSERT_TRUE(good->done);
  EXPECT_EQ(good->outcome.failure, nullptr);
  EXPECT_TRUE(good->body == BodyFor("/good"));
}

// A request's own limit ends its exchange however the reply stands: here
// a body that stops after three of its ten bytes. The other exchange, with
// no limit, is not held to it.
TEST(Transport, ARequestsTimeoutEndsItsExchange) {
  LoopbackServer server;
  server.Respond([](const RecordedRequest& r) -> ScriptedReply {
    if (r.target == "/held") return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false};
    return Reply(200, "OK", {}, "whole");
  });
  Transport t(TransportOptions{});
  auto held = std::make_shared<Seen>();
  auto whole = std::make_shared<Seen>();
  HttpRequest limited = Get(server, "/held");
  limited.timeout_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  StartInto(t, limited, held);
  StartInto(t, Get(server, "/whole"), whole);
  RunUntilIdle(t);
  ASSERT_TRUE(held->done);
  ASSERT_NE(held->outcome.failure, nullptr);
  EXPECT_NE(ErrorText(held->outcome.failure).find("timed out after"), std::string::npos)
      << ErrorText(held->outcome.failure);
  EXPECT_EQ(held->body, "abc");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(whole->done);
  EXPECT_EQ(whole->outcome.failure, nullptr);
  EXPECT_EQ(whole->body, "whole");
}

}  // namespace
}  // namespace rerizad::storage
