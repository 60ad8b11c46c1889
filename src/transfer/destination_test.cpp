// A copy's destination read in the byte order of its names: a local tree
// below its root, and a bucket's keys below a prefix from a delimiter
// listing and one flat listing per common prefix (over a scripted sender).
// Names asked for are found; names passed over go to the unmatched
// callback once each; listings that go back or fail end in an error.
#include "transfer/destination.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/client.h"
#include "testing/scripted_sender.h"
#include "transfer/pipeline.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WriteFile;
using testkit::ScriptedSender;
using testkit::SentRequest;

// What one step of a cursor gave: what Find found ("" for nothing), and
// the entries it passed over to the unmatched callback meanwhile.
struct Step {
  std::string name;  // asked for; "" for Finish
  std::string found;
  std::vector<std::string> unmatched;
};

// ---- A local destination ----

// A local entry as "name kind [size]": kind from its mode, the size a
// file's.
std::string ShownLocal(const DestinationEntry& e) {
  std::string kind = S_ISDIR(e.mode)   ? "dir"
                     : S_ISLNK(e.mode) ? "link"
                     : S_ISREG(e.mode) ? "file"
                                       : "?";
  if (e.folder != S_ISDIR(e.mode)) kind += " (folder flag " + std::to_string(e.folder) + ")";
  return e.name + " " + kind + (S_ISREG(e.mode) ? " " + std::to_string(e.size) : "");
}

// dst/ with names whose byte order differs from a folder-first or a
// case-blind one, a link to a folder, an empty folder, a hidden file, and
// temporary files of downloads at two depths.
std::string MakeLocalTree(const TempDir& tmp) {
  const std::string root = tmp / "dst";
  fs::create_directories(root + "/a/y");
  fs::create_directories(root + "/b");
  const std::pair<const char*, const char*> files[] = {
      {".hidden", "h"},
      {"B", "bb"},
      {"a-b", "ab-"},
      {"a.txt", "hello"},
      {"a/x", "xxx"},
      {"a/y/z", "zzzz"},
      {"a0", "0"},
      {".a.txt.rerizad-AB12cd", "partial"},
      {"a/.x.rerizad-Zz09Aa", "partial"},
  };
  for (const auto& [name, data] : files) WriteFile(root + "/" + name, data);
  ::chmod((root + "/a.txt").c_str(), 0640);
  fs::create_directory_symlink("a", root + "/link");
  return root;
}

// Every entry of MakeLocalTree in the order expected.
const std::vector<std::string> kLocalEntries = {
    ".hidden file 1", "B file 2",     "a-b file 3", "a.txt file 5", "a/ dir",    "a/x file 3",
    "a/y/ dir",       "a/y/z file 4", "a0 file 1",  "b/ dir",       "link link",
};

// Runs `names` through a local destination of `root` and then Finish.
std::vector<Step> RunLocal(const std::string& root, const std::vector<std::string>& names,
                           bool with_unmatched) {
  std::vector<std::string> handed;
  auto cursor = LocalDestination(
      root, with_unmatched ? DestinationCursor::Unmatched([&](const DestinationEntry& e) {
        handed.push_back(ShownLocal(e));
      })
                           : nullptr);
  std::vector<Step> steps;
  for (const std::string& name : names) {
    auto found = cursor->Find(name);
    EXPECT_TRUE(found.ok()) << name << ": " << ErrorText(found.error());
    steps.push_back({name, found.ok() && *found ? ShownLocal(**found) : "", std::move(handed)});
    handed.clear();
  }
  Error err = cursor->Finish();
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  steps.push_back({"", "", std::move(handed)});
  return steps;
}

void ExpectSteps(const std::vector<Step>& got, const std::vector<Step>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name.empty() ? std::string("Finish") : "Find(" + want[i].name + ")");
    EXPECT_EQ(got[i].found, want[i].found);
    EXPECT_EQ(got[i].unmatched, want[i].unmatched);
  }
}

TEST(LocalDestination, FinishHandsEveryEntryInTheByteOrderOfItsName) {
  TempDir tmp("destination");
  const std::string root = MakeLocalTree(tmp);
  std::vector<Step> steps = RunLocal(root, {}, true);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].unmatched, kLocalEntries);
}

// Names asked for in order are found with their kind, size and mode; each
// entry passed over is handed over once, when a later name passes it, and
// Finish hands the rest. A temporary file of a download is not found even
// by its own name. Without a callback the same names are found.
TEST(LocalDestination, FindsNamesAskedForInOrderAndHandsThePassedOverOnce) {
  TempDir tmp("destination");
  const std::string root = MakeLocalTree(tmp);
  const std::vector<Step> want = {
      {".a.txt.rerizad-AB12cd", "", {}},
      {"a-b", "a-b file 3", {".hidden file 1", "B file 2"}},
      {"a.txt", "a.txt file 5", {}},
      {"a/", "a/ dir", {}},
      {"a/w", "", {}},
      {"a/y/z", "a/y/z file 4", {"a/x file 3", "a/y/ dir"}},
      {"a00", "", {"a0 file 1"}},
      {"link", "link link", {"b/ dir"}},
      {"", "", {}},
  };
  std::vector<std::string> names;
  for (const Step& s : want)
    if (!s.name.empty()) names.push_back(s.name);
  ExpectSteps(RunLocal(root, names, true), want);

  std::vector<Step> bare = want;
  for (Step& s : bare) s.unmatched.clear();
  ExpectSteps(RunLocal(root, names, false), bare);
}

TEST(LocalDestination, AFoundEntryHasItsModeWithoutFollowingLinks) {
  TempDir tmp("destination");
  const std::string root = MakeLocalTree(tmp);
  auto cursor = LocalDestination(root, nullptr);
  struct Case {
    const char* name;
    mode_t type;
    mode_t perms;  // 0: not checked
    bool folder;
  };
  for (const Case& c : {Case{"a.txt", S_IFREG, 0640, false}, Case{"a/", S_IFDIR, 0, true},
                        Case{"link", S_IFLNK, 0, false}}) {
    SCOPED_TRACE(c.name);
    auto found = cursor->Find(c.name);
    ASSERT_TRUE(found.ok()) << ErrorText(found.error());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->mode & S_IFMT, c.type);
    if (c.perms != 0) {
      EXPECT_EQ((*found)->mode & 07777, c.perms);
    }
    EXPECT_EQ((*found)->folder, c.folder);
    EXPECT_EQ((*found)->name, c.name);
  }
}

TEST(LocalDestination, ARootThatDoesNotExistHasNoEntries) {
  TempDir tmp("destination");
  for (const std::string& root : {tmp / "none", tmp / "none/deeper"}) {
    SCOPED_TRACE(root);
    std::vector<Step> steps = RunLocal(root, {"a", "b/", "b/c"}, true);
    for (const Step& s : steps) {
      EXPECT_EQ(s.found, "") << s.name;
      EXPECT_EQ(s.unmatched, std::vector<std::string>{}) << s.name;
    }
  }
}

TEST(IsDownloadTemporary, NamesLikeADownloadsTemporaryFile) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {".name.rerizad-AB12cd", true},
      {".a.txt.rerizad-000000", true},
      {".x.rerizad-zzzzzz", true},
      {"name.rerizad-AB12cd", false},    // no dot before the name
      {".name.rerizad-AB12c", false},    // five random characters
      {".name.rerizad-AB12cde", false},  // seven
      {".name.rerizad_AB12cd", false},
      {".name.rerizadAB12cd", false},
      {".rerizad-AB12cd", false},  // no name
      {".name", false},
      {"name", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDownloadTemporary(c.name), c.want) << c.name;
}

// ---- A bucket destination ----

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-destination-tests";
  o.max_retries = 1;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

struct Key {
  std::string key;
  uint64_t size;
  std::string etag;
};

// A ListObjects page of `keys` and `prefixes` (common prefixes), with a
// NextMarker when `next_marker` is not empty.
std::string PageOf(const std::vector<Key>& keys, const std::vector<std::string>& prefixes,
                   bool truncated, const std::string& next_marker = "") {
  std::string doc = "<ListBucketResult><Name>b</Name><IsTruncated>" +
                    std::string(truncated ? "true" : "false") + "</IsTruncated>";
  if (!next_marker.empty()) doc += "<NextMarker>" + next_marker + "</NextMarker>";
  for (const Key& k : keys)
    doc += "<Contents><Key>" + k.key + "</Key><Size>" + std::to_string(k.size) + "</Size><ETag>\"" +
           k.etag + "\"</ETag></Contents>";
  for (const std::string& prefix : prefixes)
    doc += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  return doc + "</ListBucketResult>";
}

std::string ErrorDoc(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>scripted</Message><RequestId>R1</RequestId></Error>";
}

// `text` as a query value (the names here need only "/" encoded).
std::string Enc(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

std::string Dec(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Scripts the listing of bucket "b" with `prefix`, by the delimiter "/"
// when `delimited`, after `marker`.
ScriptedSender::Expectation& ExpectList(ScriptedSender& s, const std::string& prefix,
                                        bool delimited, const std::string& marker) {
  return s.Expect("GET", "/b?prefix=" + Enc(prefix) + (delimited ? "&delimiter=%2F" : "") +
                             "&marker=" + Enc(marker));
}

// A listing request as "<prefix>[ /][ after <marker>]" (" /" for the
// delimiter "/"); "<method> <path>" for any other request.
std::string Listed(const SentRequest& r) {
  if (r.method != "GET" || r.path != "/b") return r.method + " " + r.path;
  std::map<std::string, std::string> q;
  for (size_t at = 0; at <= r.query.size();) {
    size_t end = r.query.find('&', at);
    if (end == std::string::npos) end = r.query.size();
    const std::string pair = r.query.substr(at, end - at);
    const size_t eq = pair.find('=');
    q[Dec(pair.substr(0, eq))] = eq == std::string::npos ? "" : Dec(pair.substr(eq + 1));
    at = end + 1;
  }
  std::string out = q["prefix"];
  if (q.count("delimiter")) out += " " + q["delimiter"];
  if (!q["marker"].empty()) out += " after " + q["marker"];
  return out;
}

std::string ShownKey(const DestinationEntry& e) {
  return e.name + " " + std::to_string(e.size) + " " + e.etag + (e.folder ? " folder" : "");
}

// Below "p/": two keys and two common prefixes in the delimiter listing,
// a folder marker among the keys of the first prefix, and a key whose name
// sorts between a prefix's ("p/a.txt" before "p/a/").
void ScriptBucket(ScriptedSender& s, int times = 1) {
  ExpectList(s, "p/", true, "")
      .Reply(200, {},
             {PageOf({{"p/a.txt", 5, "e-atxt"}, {"p/c", 3, "e-c"}}, {"p/a/", "p/b/"}, false)})
      .Times(times);
  ExpectList(s, "p/a/", false, "")
      .Reply(
          200, {},
          {PageOf({{"p/a/", 0, "e-dir"}, {"p/a/x", 1, "e-x"}, {"p/a/y/z", 2, "e-z"}}, {}, false)})
      .Times(times);
  ExpectList(s, "p/b/", false, "")
      .Reply(200, {}, {PageOf({{"p/b/1", 4, "e-1"}}, {}, false)})
      .Times(times);
}

const std::vector<std::string> kBucketKeys = {
    "p/a.txt 5 \"e-atxt\"", "p/a/ 0 \"e-dir\" folder", "p/a/x 1 \"e-x\"",
    "p/a/y/z 2 \"e-z\"",    "p/b/1 4 \"e-1\"",         "p/c 3 \"e-c\"",
};

class BucketDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDDESTINATIONTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "destination/test/secret", 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
  }
};

// What a run of a bucket destination gave: a step for each Find and the
// Finish that went through, and the failure that ended it, if one did.
struct Ran {
  std::vector<Step> steps;
  Error err;
};

// A scripted service and a destination of bucket "b" below "p/" on it.
struct Service {
  ScriptedSender sender;
  storage::Client client{Options(), sender};

  // Runs `names` through the destination with `jobs` (as many common
  // prefixes listed ahead), then Finish, until one fails.
  Ran Run(int jobs, const std::vector<std::string>& names, bool with_unmatched) {
    Ran ran;
    std::vector<std::string> handed;
    Pipeline pipeline(&client, jobs);
    auto cursor = BucketDestination(
        &client, &pipeline, "b", "p/", jobs,
        with_unmatched ? DestinationCursor::Unmatched(
                             [&](const DestinationEntry& e) { handed.push_back(ShownKey(e)); })
                       : nullptr);
    for (const std::string& name : names) {
      auto found = cursor->Find(name);
      if (!found.ok()) {
        ran.err = found.error();
        return ran;
      }
      ran.steps.push_back({name, *found ? ShownKey(**found) : "", std::move(handed)});
      handed.clear();
    }
    ran.err = cursor->Finish();
    if (!ran.err) ran.steps.push_back({"", "", std::move(handed)});
    return ran;
  }

  // The listings asked for, in the order asked.
  std::vector<std::string> Listings() const {
    std::vector<std::string> out;
    for (const SentRequest& r : sender.Requests()) out.push_back(Listed(r));
    return out;
  }
};

// The listings of `listings` after the first, sorted: those of the common
// prefixes go in any order among themselves.
std::vector<std::string> SortedAfterFirst(std::vector<std::string> listings) {
  if (!listings.empty()) std::sort(listings.begin() + 1, listings.end());
  return listings;
}

// The first request is the delimiter listing of the prefix; each common
// prefix is then listed once, without a delimiter; the keys come in byte
// order across the keys of the delimiter listing and those of its prefixes.
TEST_F(BucketDestinationTest, FinishHandsEveryKeyInByteOrder) {
  for (int jobs : {1, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    Service t;
    ScriptBucket(t.sender);
    Ran ran = t.Run(jobs, {}, true);
    ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
    ASSERT_EQ(ran.steps.size(), 1u);
    EXPECT_EQ(ran.steps[0].unmatched, kBucketKeys);
    EXPECT_EQ(SortedAfterFirst(t.Listings()), (std::vector<std::string>{"p/ /", "p/a/", "p/b/"}));
    EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
  }
}

// Keys asked for in order are found with their size, ETag and folder flag,
// whether they are keys of the delimiter listing or of a common prefix;
// each key passed over goes to the unmatched callback once, when a later
// name passes it. Without a callback the same keys are found.
TEST_F(BucketDestinationTest, FindsKeysAskedForInOrder) {
  const std::vector<Step> want = {
      {"p/", "", {}},
      {"p/a.txt", "p/a.txt 5 \"e-atxt\"", {}},
      {"p/a/", "p/a/ 0 \"e-dir\" folder", {}},
      {"p/a/w", "", {}},
      {"p/a/y/z", "p/a/y/z 2 \"e-z\"", {"p/a/x 1 \"e-x\""}},
      {"p/b/0", "", {}},
      {"p/c", "p/c 3 \"e-c\"", {"p/b/1 4 \"e-1\""}},
      {"", "", {}},
  };
  std::vector<std::string> names;
  for (const Step& s : want)
    if (!s.name.empty()) names.push_back(s.name);
  for (bool with_unmatched : {true, false}) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + (with_unmatched ? ", unmatched" : ""));
      Service t;
      ScriptBucket(t.sender);
      Ran ran = t.Run(jobs, names, with_unmatched);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      std::vector<Step> expected = want;
      if (!with_unmatched) {
        for (Step& s : expected) s.unmatched.clear();
      }
      ExpectSteps(ran.steps, expected);
      EXPECT_EQ(SortedAfterFirst(t.Listings()), (std::vector<std::string>{"p/ /", "p/a/", "p/b/"}));
      EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
    }
  }
}

// Without an unmatched callback a common prefix that no name asked for
// falls in is never listed whole: a copy that only skips what is the same
// asks at most for the first pages of the prefixes just ahead of a name it
// found. With a callback it is listed, and its keys are handed over.
TEST_F(BucketDestinationTest, APrefixNoNameFallsInIsListedOnlyForUnmatched) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool with_unmatched;
    std::vector<std::string> listings;  // after the first, sorted
    std::vector<std::string> handed;    // all the steps' unmatched
    int only_jobs = 0;                  // the case holds for these jobs only; 0 for any
  };
  const std::vector<Case> cases = {
      // With one job nothing is asked for ahead; with more, the first pages
      // of the prefixes after the name found, as it stops before them.
      {"keys of the delimiter listing only", {"p/a.txt", "p/c"}, false, {"p/ /"}, {}, 1},
      {"keys of the delimiter listing only",
       {"p/a.txt", "p/c"},
       false,
       {"p/ /", "p/a/", "p/b/"},
       {},
       4},
      {"a key of the second prefix", {"p/b/1", "p/c"}, false, {"p/ /", "p/b/"}, {}},
      {"a name past every prefix", {"p/d"}, false, {"p/ /"}, {}},
      {"keys of the delimiter listing, unmatched",
       {"p/a.txt", "p/c"},
       true,
       {"p/ /", "p/a/", "p/b/"},
       {"p/a/ 0 \"e-dir\" folder", "p/a/x 1 \"e-x\"", "p/a/y/z 2 \"e-z\"", "p/b/1 4 \"e-1\""}},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      if (c.only_jobs != 0 && c.only_jobs != jobs) continue;
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      Service t;
      ScriptBucket(t.sender, ScriptedSender::kAlways);
      Ran ran = t.Run(jobs, c.names, c.with_unmatched);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      std::vector<std::string> handed;
      for (const Step& s : ran.steps)
        handed.insert(handed.end(), s.unmatched.begin(), s.unmatched.end());
      EXPECT_EQ(handed, c.handed);
      EXPECT_EQ(SortedAfterFirst(t.Listings()), c.listings);
    }
  }
}

// Truncated pages are followed: the delimiter listing by its NextMarker,
// a flat listing by its last key; the keys still come once each, in order.
TEST_F(BucketDestinationTest, TruncatedPagesAreFollowed) {
  const std::vector<std::string> all_names = {"p/a.txt", "p/a/",  "p/a/x",
                                              "p/a/y/z", "p/b/1", "p/c"};
  for (bool find_all : {false, true}) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + (find_all ? ", each found" : ", Finish"));
      Service t;
      ExpectList(t.sender, "p/", true, "")
          .Reply(200, {}, {PageOf({{"p/a.txt", 5, "e-atxt"}}, {"p/a/"}, true, "p/a/")});
      ExpectList(t.sender, "p/", true, "p/a/")
          .Reply(200, {}, {PageOf({{"p/c", 3, "e-c"}}, {"p/b/"}, false)});
      ExpectList(t.sender, "p/a/", false, "")
          .Reply(200, {}, {PageOf({{"p/a/", 0, "e-dir"}, {"p/a/x", 1, "e-x"}}, {}, true)});
      ExpectList(t.sender, "p/a/", false, "p/a/x")
          .Reply(200, {}, {PageOf({{"p/a/y/z", 2, "e-z"}}, {}, false)});
      ExpectList(t.sender, "p/b/", false, "")
          .Reply(200, {}, {PageOf({{"p/b/1", 4, "e-1"}}, {}, false)});

      Ran ran = t.Run(jobs, find_all ? all_names : std::vector<std::string>{}, true);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      std::vector<std::string> seen;
      for (const Step& s : ran.steps) {
        if (!s.found.empty()) seen.push_back(s.found);
        seen.insert(seen.end(), s.unmatched.begin(), s.unmatched.end());
        if (find_all) {
          EXPECT_EQ(s.unmatched, std::vector<std::string>{}) << s.name;
        }
      }
      EXPECT_EQ(seen, kBucketKeys);
      EXPECT_EQ(SortedAfterFirst(t.Listings()),
                (std::vector<std::string>{"p/ /", "p/ / after p/a/", "p/a/", "p/a/ after p/a/x",
                                          "p/b/"}));
      EXPECT_EQ(t.sender.Unused(), std::vector<std::string>{});
    }
  }
}

// A page that goes back, in the delimiter listing or in a common prefix's,
// makes Find fail naming the listing, with no further page asked for.
TEST_F(BucketDestinationTest, AListingThatGoesBackFails) {
  struct Case {
    const char* name;
    bool delimited;    // the delimiter listing goes back, else that of p/a/
    std::string find;  // the name whose Find fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the delimiter listing", true, "p/c",
       "ListObjects(vuro://b/p/): the listing of bucket \"b\" goes back after the marker "
       "\"p/a/\": the common prefix \"p/a/\" does not sort after \"p/a/\""},
      {"a common prefix's listing", false, "p/a/y/z",
       "ListObjects(vuro://b/p/a/): the listing of bucket \"b\" goes back after the marker "
       "\"p/a/x\": the key \"p/a/w\" does not sort after \"p/a/x\""},
  };
  for (const Case& c : cases) {
    for (bool with_unmatched : {true, false}) {
      for (int jobs : {1, 4}) {
        SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs) +
                     (with_unmatched ? ", unmatched" : ""));
        Service t;
        ExpectList(t.sender, "p/", true, "")
            .Reply(200, {}, {PageOf({{"p/a.txt", 5, "e-atxt"}}, {"p/a/"}, true, "p/a/")});
        ExpectList(t.sender, "p/", true, "p/a/")
            .Reply(200, {},
                   {c.delimited ? PageOf({{"p/c", 3, "e-c"}}, {"p/a/"}, false)
                                : PageOf({{"p/c", 3, "e-c"}}, {}, false)})
            .Times(ScriptedSender::kAlways);
        ExpectList(t.sender, "p/a/", false, "")
            .Reply(200, {}, {PageOf({{"p/a/", 0, "e-dir"}, {"p/a/x", 1, "e-x"}}, {}, true)})
            .Times(ScriptedSender::kAlways);
        ExpectList(t.sender, "p/a/", false, "p/a/x")
            .Reply(200, {},
                   {c.delimited ? PageOf({{"p/a/y/z", 2, "e-z"}}, {}, false)
                                : PageOf({{"p/a/w", 2, "e-w"}}, {}, true)})
            .Times(ScriptedSender::kAlways);

        Ran ran = t.Run(jobs, {"p/a.txt", "p/a/x", c.find}, with_unmatched);
        ASSERT_NE(ran.err, nullptr);
        EXPECT_EQ(ErrorText(ran.err), c.error);
        ASSERT_EQ(ran.steps.size(), 2u) << "the Finds before " << c.find << " went through";
        EXPECT_EQ(ran.steps[1].found, "p/a/x 1 \"e-x\"");
        const std::vector<std::string> listings = t.Listings();
        const std::string back = c.delimited ? "p/ / after p/a/" : "p/a/ after p/a/x";
        EXPECT_EQ(std::count(listings.begin(), listings.end(), back), 1);
      }
    }
  }
}

// A listing that fails (500s until the tries are spent, or a refusal)
// makes the Find or the Finish that needs it fail, naming the listing.
TEST_F(BucketDestinationTest, AFailedListingFails) {
  struct Case {
    const char* name;
    std::string failing;  // the prefix whose flat listing fails; "" for the delimiter listing
    int status;
    std::string code;
    std::vector<std::string> names;
    size_t steps;  // that went through
  };
  const std::vector<Case> cases = {
      {"the delimiter listing refused", "", 403, "AccessDenied", {"p/a.txt"}, 0},
      {"the delimiter listing failing", "", 500, "InternalError", {"p/a.txt"}, 0},
      {"a prefix refused", "p/a/", 403, "AccessDenied", {"p/a.txt", "p/a/x"}, 1},
      {"a prefix failing", "p/a/", 500, "InternalError", {"p/a.txt", "p/a/x"}, 1},
      {"a prefix failing for Finish", "p/b/", 500, "InternalError", {"p/a.txt"}, 1},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      Service t;
      if (c.failing.empty()) {
        ExpectList(t.sender, "p/", true, "")
            .Reply(c.status, {}, {ErrorDoc(c.code)})
            .Times(ScriptedSender::kAlways);
      } else {
        ExpectList(t.sender, c.failing, false, "")
            .Reply(c.status, {}, {ErrorDoc(c.code)})
            .Times(ScriptedSender::kAlways);
      }
      ScriptBucket(t.sender, ScriptedSender::kAlways);
      Ran ran = t.Run(jobs, c.names, true);
      ASSERT_NE(ran.err, nullptr);
      const std::string text = ErrorText(ran.err);
      EXPECT_EQ(
          text.rfind("ListObjects(vuro://b/" + (c.failing.empty() ? "p/" : c.failing) + "): ", 0),
          0u)
          << text;
      EXPECT_NE(text.find(c.code), std::string::npos) << text;
      EXPECT_EQ(ran.steps.size(), c.steps);
      const std::vector<std::string> listings = t.Listings();
      const std::string failing = c.failing.empty() ? "p/ /" : c.failing;
      const auto tries = std::count(listings.begin(), listings.end(), failing);
      EXPECT_GE(tries, c.status == 500 ? 2 : 1) << "a 500 is tried again";
      EXPECT_LE(tries, c.status == 500 ? 10 : 1);
    }
  }
}

}  // namespace
}  // namespace rerizad
