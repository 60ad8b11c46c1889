// The listing walk over a scripted sender, as `bucket clean` and a copy
// from a bucket drive it: pages followed by their markers, the next page
// asked for while the current one's steps run (with more than one job), no
// more requests in flight than jobs, and a page that cannot move on, or
// that fails, ending the walk.
#include "transfer/listing_walk.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/client.h"
#include "storage/storage_error.h"
#include "testing/scripted_sender.h"
#include "transfer/pipeline.h"
#include "transfer/steps.h"

namespace rerizad {
namespace {

using testkit::ScriptedSender;
using testkit::SentRequest;

// A scripted sender that logs each request's start and end by name ("list
// pb" for the page after the marker pb, "list" for the first, "delete pa")
// and counts the requests it holds at once.
class LoggingSender : public ScriptedSender {
 public:
  std::vector<std::string> events;
  int most_in_flight = 0;

  void Start(storage::HttpRequest request, storage::ReplyBodyHandler on_body,
             DoneHandler on_done) override {
    most_in_flight = std::max(most_in_flight, ++in_flight_);
    ScriptedSender::Start(std::move(request), std::move(on_body),
                          [this, index = Requests().size(), on_done](storage::HttpOutcome out) {
                            --in_flight_;
                            events.push_back("end " + NameOf(Requests()[index]));
                            on_done(std::move(out));
                          });
    events.push_back("start " + NameOf(Requests().back()));
  }

  // Where `event` stands in the log; the log's size if nowhere.
  size_t Find(const std::string& event) const {
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }

 private:
  static std::string NameOf(const SentRequest& r) {
    if (r.method == "DELETE") return "delete " + r.path.substr(r.path.rfind('/') + 1);
    const size_t at = ("&" + r.query).find("&marker=");
    if (at == std::string::npos) return "list";
    const std::string marker = r.query.substr(at + 7, r.query.find('&', at + 7) - at - 7);
    return marker.empty() ? "list" : "list " + marker;
  }
  int in_flight_ = 0;
};

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-listing-tests";
  o.max_retries = 1;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

// A ListObjects page of `keys`, truncated or not.
std::string Page(const std::vector<std::string>& keys, bool truncated) {
  std::string doc = "<ListBucketResult><Name>b</Name><Prefix>p</Prefix><IsTruncated>" +
                    std::string(truncated ? "true" : "false") + "</IsTruncated>";
  for (const std::string& key : keys)
    doc += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  return doc + "</ListBucketResult>";
}

// A ListObjects page of `keys` and `prefixes` (common prefixes), with a
// NextMarker when `next_marker` is not empty.
std::string PageOf(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                   bool truncated, const std::string& next_marker = "") {
  std::string doc = "<ListBucketResult><Name>b</Name><Prefix>p</Prefix><IsTruncated>" +
                    std::string(truncated ? "true" : "false") + "</IsTruncated>";
  if (!next_marker.empty()) doc += "<NextMarker>" + next_marker + "</NextMarker>";
  for (const std::string& key : keys)
    doc += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  for (const std::string& prefix : prefixes)
    doc += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  return doc + "</ListBucketResult>";
}

// Scripts the page after `marker` (none for the first) of the listing of
// "b" with prefix "p", two keys a page.
ScriptedSender::Expectation& ExpectPage(ScriptedSender& s, const std::string& marker,
                                        const std::vector<std::string>& keys, bool truncated) {
  return s.Expect("GET", "/b?prefix=p&max-keys=2&marker=" + marker)
      .Reply(200, {}, {Page(keys, truncated)});
}

// What the walk handed over and how it ended.
struct Walked {
  Error err;
  std::vector<std::string> entries;
  std::vector<std::string> pages_done;  // the markers page_done was given
  std::vector<std::string> failed;      // "<marker>: marker fault" or "<marker>: <code>"
};

class ListingWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDLISTINGTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "listing/test/secret", 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
  }

  // `bucket clean --prefix p` with `jobs`: each listed key removed by a
  // step of its own (a DELETE), while the walk goes on. The entry of the
  // key `stop_entry` fails the walk, and so does the end of the page that
  // the page after the marker `stop_page` follows.
  static Walked Clean(storage::Client* client, int jobs, const std::string& stop_entry = "",
                      const std::string& stop_page = "") {
    Walked walked;
    Pipeline pipeline(client, jobs, false);
    storage::ListObjectsInput first;
    first.Bucket = "b";
    first.Prefix = "p";
    first.MaxKeys = 2;
    ListingVisitor visitor;
    visitor.entry = [&](const storage::ObjectEntry& entry) -> Error {
      const std::string key = entry.Key.value_or("");
      walked.entries.push_back(key);
      if (key == stop_entry) return NewError("stopped at " + key);
      return AddRemoval(&pipeline, client, {"b", key}, [](const auto&) {});
    };
    visitor.page_done = [&](const std::string& next) -> Error {
      walked.pages_done.push_back(next);
      if (next == stop_page) return NewError("stopped after the page before " + next);
      return nullptr;
    };
    visitor.failed = [&](const storage::ListObjectsInput& input, const Error& err,
                         bool marker_fault) {
      walked.failed.push_back(input.Marker.value_or("") + ": " +
                              (marker_fault ? "marker fault" : storage::ErrorCode(err)));
      return err;
    };
    walked.err = WalkListing(client, &pipeline, first, visitor);
    pipeline.Finish();
    return walked;
  }
};

// Every page after the first starts after the last key of the one before,
// the request otherwise as the first asked (prefix, page size); each entry
// is handed over once, in order, and each page that another follows is
// told with the marker of the next.
TEST_F(ListingWalkTest, PagesAreFollowedByTheirMarkers) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    LoggingSender sender;
    storage::Client client(Options(), sender);
    ExpectPage(sender, "", {"pa", "pb"}, true);
    ExpectPage(sender, "pb", {"pc", "pd"}, true);
    ExpectPage(sender, "pd", {"pe"}, false);
    for (const char* key : {"pa", "pb", "pc", "pd", "pe"})
      sender.Expect("DELETE", std::string("/b/") + key).Reply(204);

    Walked walked = Clean(&client, jobs);
    EXPECT_EQ(walked.err, nullptr) << ErrorText(walked.err);
    EXPECT_EQ(walked.entries, (std::vector<std::string>{"pa", "pb", "pc", "pd", "pe"}));
    EXPECT_EQ(walked.pages_done, (std::vector<std::string>{"pb", "pd"}));
    EXPECT_EQ(walked.failed, std::vector<std::string>{});
    EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
  }
}

// With more than one job the next page is asked for before the current
// page's steps have ended, and a listing request holds a slot like any
// step: never more requests in flight than jobs. With one job requests go
// one after another: a page's steps have all ended before the next page is
// asked for.
TEST_F(ListingWalkTest, TheNextPageIsAskedForWhileTheStepsRunWithinTheJobs) {
  for (int jobs : {1, 2, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    LoggingSender sender;
    storage::Client client(Options(), sender);
    ExpectPage(sender, "", {"pa", "pb"}, true);
    ExpectPage(sender, "pb", {"pc", "pd"}, true);
    ExpectPage(sender, "pd", {"pe"}, false);
    for (const char* key : {"pa", "pb", "pc", "pd", "pe"})
      sender.Expect("DELETE", std::string("/b/") + key).Reply(204);

    Walked walked = Clean(&client, jobs);
    ASSERT_EQ(walked.err, nullptr) << ErrorText(walked.err);
    EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
    EXPECT_EQ(sender.most_in_flight, jobs) << "as many requests at once as the jobs, no more";
    struct Follow {
      const char* page;        // the request of a page after the first
      const char* first_step;  // the end of the first step of the page before
      const char* last_step;   // the end of its last step
    };
    for (const Follow& f : {Follow{"start list pb", "end delete pa", "end delete pb"},
                            Follow{"start list pd", "end delete pc", "end delete pd"}}) {
      SCOPED_TRACE(f.page);
      if (jobs == 1) {
        EXPECT_LT(sender.Find(f.last_step), sender.Find(f.page));
      } else {
        EXPECT_LT(sender.Find(f.page), sender.Find(f.first_step))
            << "the next page waited for the current page's steps";
      }
    }
  }
}

// A page that would not move the listing on (it lists what came before, or
// names nothing to start after) ends the walk as a marker fault, without
// asking for it again; a page that fails ends it with its failure.
TEST_F(ListingWalkTest, APageThatCannotMoveOnOrFailsEndsTheWalk) {
  struct Case {
    const char* name;
    std::string second_page;  // the reply body after marker pb
    int status;
    std::vector<std::string> entries;
    std::string failed;
  };
  const std::vector<Case> cases = {
      {"the same keys again", Page({"pa", "pb"}, true), 200, {"pa", "pb"}, "pb: marker fault"},
      {"an empty truncated page", Page({}, true), 200, {"pa", "pb"}, "pb: marker fault"},
      {"a refused page",
       "<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
       403,
       {"pa", "pb"},
       "pb: AccessDenied"},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      LoggingSender sender;
      storage::Client client(Options(), sender);
      ExpectPage(sender, "", {"pa", "pb"}, true);
      sender.Expect("GET", "/b?prefix=p&max-keys=2&marker=pb").Reply(c.status, {}, {c.second_page});
      sender.Expect("DELETE", "/b/pa").Reply(204).Times(ScriptedSender::kAlways);
      sender.Expect("DELETE", "/b/pb").Reply(204).Times(ScriptedSender::kAlways);

      Walked walked = Clean(&client, jobs);
      ASSERT_NE(walked.err, nullptr);
      EXPECT_EQ(walked.entries, c.entries);
      EXPECT_EQ(walked.failed, std::vector<std::string>{c.failed});
      EXPECT_EQ(walked.pages_done, std::vector<std::string>{"pb"});
      EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
      EXPECT_EQ(std::count(sender.events.begin(), sender.events.end(), "start list pb"), 1);
    }
  }
}

// A listing goes only forward: every key and common prefix of a page sorts
// after the name before it, the marker the page was asked for with first,
// and a NextMarker gone on from (a page of neither) after the marker. A
// page that does not ends the walk as a marker fault naming the bucket and
// the marker, before any of its entries is handed over (so no key is
// removed twice) and with no further page asked for.
TEST_F(ListingWalkTest, APageThatGoesBackEndsTheWalk) {
  struct Case {
    const char* name;
    std::string second_page;  // the reply after the marker pb
    std::string error;        // after the words naming the bucket and the marker
  };
  const std::vector<Case> cases = {
      {"a first key not after the last one", Page({"pb", "pc"}, true),
       "the key \"pb\" does not sort after \"pb\""},
      {"a first key before the last one", Page({"pa", "pc"}, false),
       "the key \"pa\" does not sort after \"pb\""},
      {"keys out of order", Page({"pd", "pc"}, true), "the key \"pc\" does not sort after \"pd\""},
      {"a common prefix before the last key", PageOf({"pc"}, {"pa-"}, true),
       "the common prefix \"pa-\" does not sort after \"pb\""},
      {"a NextMarker behind the last key", PageOf({}, {}, true, "pa"),
       "its NextMarker \"pa\" does not sort after \"pb\""},
      {"a NextMarker at the last key", PageOf({}, {}, true, "pb"),
       "its NextMarker \"pb\" does not sort after \"pb\""},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      LoggingSender sender;
      storage::Client client(Options(), sender);
      ExpectPage(sender, "", {"pa", "pb"}, true);
      sender.Expect("GET", "/b?prefix=p&max-keys=2&marker=pb").Reply(200, {}, {c.second_page});
      sender.Expect("DELETE", "/b/pa").Reply(204);
      sender.Expect("DELETE", "/b/pb").Reply(204);

      Walked walked = Clean(&client, jobs);
      ASSERT_NE(walked.err, nullptr);
      EXPECT_EQ(ErrorText(walked.err),
                "the listing of bucket \"b\" goes back after the marker \"pb\": " + c.error);
      EXPECT_EQ(walked.entries, (std::vector<std::string>{"pa", "pb"}));
      EXPECT_EQ(walked.pages_done, std::vector<std::string>{"pb"});
      EXPECT_EQ(walked.failed, std::vector<std::string>{"pb: marker fault"});
      EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
      EXPECT_EQ(std::count(sender.events.begin(), sender.events.end(), "start list pb"), 1);
      EXPECT_EQ(sender.Requests().size(), 4u) << "two pages and the two removals, no more";
    }
  }
}

// Pages that cycle: the first gives pa and pb, the page after pb gives pa,
// the page after pa gives pb, each truncated. The walk ends at the second
// page, its keys not handed over, each key of the first removed once. (The
// pages answer twice, so that a walk going round would fail here rather
// than run for ever.)
TEST_F(ListingWalkTest, PagesThatCycleEndAfterTwoPages) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    LoggingSender sender;
    storage::Client client(Options(), sender);
    ExpectPage(sender, "", {"pa", "pb"}, true).Times(2);
    ExpectPage(sender, "pb", {"pa"}, true).Times(2);
    ExpectPage(sender, "pa", {"pb"}, true).Times(2);
    sender.Expect("DELETE", "/b/pa").Reply(204).Times(ScriptedSender::kAlways);
    sender.Expect("DELETE", "/b/pb").Reply(204).Times(ScriptedSender::kAlways);

    Walked walked = Clean(&client, jobs);
    ASSERT_NE(walked.err, nullptr);
    EXPECT_EQ(ErrorText(walked.err),
              "the listing of bucket \"b\" goes back after the marker \"pb\": the key \"pa\" "
              "does not sort after \"pb\"");
    EXPECT_EQ(walked.entries, (std::vector<std::string>{"pa", "pb"}));
    EXPECT_EQ(walked.failed, std::vector<std::string>{"pb: marker fault"});
    std::vector<std::string> starts;
    for (const std::string& e : sender.events)
      if (e.rfind("start ", 0) == 0) starts.push_back(e.substr(6));
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::string>{"delete pa", "delete pb", "list", "list pb"}));
  }
}

// Going forward passes: keys in UTF-8 binary order (a byte of 0x80 and up
// sorts after 0x7f, as unsigned), a page of only common prefixes, whose
// last one the next page starts after, and a NextMarker of a page of
// neither.
TEST_F(ListingWalkTest, PagesThatGoForwardAreWalked) {
  const std::string high = "p\xc3\xa9";  // "pé"
  for (int jobs : {1, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    LoggingSender sender;
    storage::Client client(Options(), sender);
    sender.Expect("GET", "/b?prefix=p&max-keys=2&marker=")
        .Reply(200, {}, {PageOf({}, {"pa-", "pb-"}, true)});
    sender.Expect("GET", "/b?prefix=p&max-keys=2&marker=pb-")
        .Reply(200, {}, {PageOf({}, {}, true, "pc")});
    sender.Expect("GET", "/b?prefix=p&max-keys=2&marker=pc")
        .Reply(200, {}, {PageOf({"pd", "p\x7f"}, {}, true)});
    sender.Expect("GET", "/b?prefix=p&max-keys=2&marker=p%7F")
        .Reply(200, {}, {PageOf({high}, {}, false)});
    for (const std::string& key : {std::string("pd"), std::string("p%7F"), std::string("p%C3%A9")})
      sender.Expect("DELETE", "/b/" + key).Reply(204);

    Walked walked = Clean(&client, jobs);
    EXPECT_EQ(walked.err, nullptr) << ErrorText(walked.err);
    EXPECT_EQ(walked.entries, (std::vector<std::string>{"pd", "p\x7f", high}));
    EXPECT_EQ(walked.pages_done, (std::vector<std::string>{"pb-", "pc", "p\x7f"}));
    EXPECT_EQ(walked.failed, std::vector<std::string>{});
    EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
  }
}

// An entry that fails, or the end of a page that fails, stops the walk at
// once: nothing after it is handed over and no further page asked for; the
// walk returns that failure.
TEST_F(ListingWalkTest, AFailedEntryOrPageEndStopsTheWalk) {
  struct Case {
    const char* name;
    std::string stop_entry;
    std::string stop_page;
    std::string error;
    std::vector<std::string> entries;
    std::vector<std::string> pages_done;
  };
  const std::vector<Case> cases = {
      {"an entry", "pb", "", "stopped at pb", {"pa", "pb"}, {}},
      {"a page's end", "", "pb", "stopped after the page before pb", {"pa", "pb"}, {"pb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggingSender sender;
    storage::Client client(Options(), sender);
    ExpectPage(sender, "", {"pa", "pb"}, true);
    sender.Expect("DELETE", "/b/pa").Reply(204);
    if (c.stop_entry != "pb") sender.Expect("DELETE", "/b/pb").Reply(204);

    Walked walked = Clean(&client, 1, c.stop_entry, c.stop_page);
    ASSERT_NE(walked.err, nullptr);
    EXPECT_EQ(ErrorText(walked.err), c.error);
    EXPECT_EQ(walked.entries, c.entries);
    EXPECT_EQ(walked.pages_done, c.pages_done);
    EXPECT_EQ(walked.failed, std::vector<std::string>{});
    EXPECT_EQ(sender.Unused(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace rerizad
