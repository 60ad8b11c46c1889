// A copy's destination read in the byte order of its names: a local tree
// below its root, and a bucket's keys below a prefix from a delimiter
// listing and flat listings of the segments it begins (over a scripted
// sender that lists as a service does).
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
#include <functional>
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

constexpr int kRetries = 1;  // a failing request is tried once more

storage::ClientOptions Options() {
  storage::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // never reached: the script answers
  o.region = "us-east-1";
  o.home = "/nonexistent-home-for-destination-tests";
  o.max_retries = kRetries;  // as the program runs
  o.clock = [] { return int64_t{1700000000}; };
  return o;
}

// U+10FFFF, the last code point, in UTF-8: a segment that begins after a
// common prefix Q lists from the marker Q + kLast.
const std::string kLast = "\xF4\x8F\xBF\xBF";

struct Key {
  std::string key;
  uint64_t size;
  std::string etag;
};

// A key as the steps show it: "name size "etag" [folder]".
std::string Shown(const Key& k) {
  return k.key + " " + std::to_string(k.size) + " \"" + k.etag + "\"" +
         (!k.key.empty() && k.key.back() == '/' ? " folder" : "");
}

std::string ShownKey(const DestinationEntry& e) {
  return e.name + " " + std::to_string(e.size) + " " + e.etag + (e.folder ? " folder" : "");
}

std::vector<std::string> ShownAll(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(Shown(k));
  return out;
}

// `text` as the client puts it in a query, and as a listing asked for with
// encoding-type=url names keys: every byte but the unreserved ones
// (letters, digits, "-._~") as "%" and two uppercase hex digits.
std::string Enc(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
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

// A ListObjects page of `keys` and `prefixes` (common prefixes), their names
// URL-encoded as the client asks for them, with a NextMarker when
// `next_marker` is not empty.
std::string PageOf(const std::vector<Key>& keys, const std::vector<std::string>& prefixes,
                   bool truncated, const std::string& next_marker = "") {
  std::string doc =
      "<ListBucketResult><Name>b</Name><EncodingType>url</EncodingType><IsTruncated>" +
      std::string(truncated ? "true" : "false") + "</IsTruncated>";
  if (!next_marker.empty()) doc += "<NextMarker>" + Enc(next_marker) + "</NextMarker>";
  for (const Key& k : keys)
    doc += "<Contents><Key>" + Enc(k.key) + "</Key><Size>" + std::to_string(k.size) +
           "</Size><ETag>\"" + k.etag + "\"</ETag></Contents>";
  for (const std::string& prefix : prefixes)
    doc += "<CommonPrefixes><Prefix>" + Enc(prefix) + "</Prefix></CommonPrefixes>";
  return doc + "</ListBucketResult>";
}

std::string ErrorDoc(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>scripted</Message><RequestId>R1</RequestId></Error>";
}

// A listing request as "<prefix>[ /][ after <marker>]" (" /" for the
// delimiter "/", U+10FFFF in the marker shown as "<U+10FFFF>"); "<method>
// <path>" for any other request.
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
  std::string marker = q["marker"];
  for (size_t at; (at = marker.find(kLast)) != std::string::npos;)
    marker.replace(at, kLast.size(), "<U+10FFFF>");
  if (!marker.empty()) out += " after " + marker;
  return out;
}

// A name of a listing: a key, or with the delimiter a common prefix.
struct Name {
  Key key;
  bool prefix = false;
};

// What a run of a bucket destination gave: a step for each Find and the
// Finish that went through, and the failure that ended it, if one did.
struct Ran {
  std::vector<Step> steps;
  Error err;
};

// A scripted service with the keys `keys` in bucket "b", and a destination
// of its keys below `prefix`. The service lists as a real one does: from
// the marker on, every key below the prefix in byte order (with the
// delimiter "/" a common prefix for the keys below each folder), a given
// number of names a page; it knows nothing of the cursor's segments.
struct Service {
  Service(std::string prefix_, std::vector<Key> keys_)
      : prefix(std::move(prefix_)), keys(std::move(keys_)) {
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
  }

  std::string prefix;
  std::vector<Key> keys;
  ScriptedSender sender;
  storage::Client client{Options(), sender};

  // Scripts one listing request of the prefix, by the delimiter "/" when
  // `delimited`, after `marker`.
  ScriptedSender::Expectation& ExpectList(bool delimited, const std::string& marker) {
    return sender.Expect("GET", "/b?" + (prefix.empty() ? "" : "prefix=" + Enc(prefix) + "&") +
                                    (delimited ? "delimiter=%2F&" : "") + "marker=" + Enc(marker));
  }

  // The names a listing of the prefix gives after `marker`, in byte order.
  std::vector<Name> Names(bool delimited, const std::string& marker) const {
    std::vector<Name> out;
    for (const Key& k : keys) {
      if (k.key.compare(0, prefix.size(), prefix) != 0) continue;
      Name name{k, false};
      const size_t slash = delimited ? k.key.find('/', prefix.size()) : std::string::npos;
      if (slash != std::string::npos) name = {Key{k.key.substr(0, slash + 1), 0, ""}, true};
      if (!(marker < name.key.key)) continue;
      if (name.prefix && !out.empty() && out.back().prefix && out.back().key.key == name.key.key)
        continue;
      out.push_back(std::move(name));
    }
    return out;
  }

  // Scripts the listing from `marker` on, `page` names a page, each page
  // after the last name of the page before (which the delimiter listing
  // also sends as NextMarker). A page is answered as often as asked for:
  // the requests made show in Listings().
  void Serve(bool delimited, std::string marker, size_t page) {
    const std::vector<Name> names = Names(delimited, marker);
    size_t at = 0;
    do {
      const size_t end = std::min(names.size(), at + page);
      std::vector<Key> page_keys;
      std::vector<std::string> page_prefixes;
      for (size_t i = at; i < end; ++i) {
        if (names[i].prefix) {
          page_prefixes.push_back(names[i].key.key);
        } else {
          page_keys.push_back(names[i].key);
        }
      }
      const bool truncated = end < names.size();
      const std::string last = end > at ? names[end - 1].key.key : "";
      ExpectList(delimited, marker)
          .Reply(200, {}, {PageOf(page_keys, page_prefixes, truncated, delimited ? last : "")})
          .Times(ScriptedSender::kAlways);
      marker = last;
      at = end;
    } while (at < names.size());
  }

  // Scripts the delimiter listing, and the flat listing from the start and
  // from after each name of the delimiter listing: every listing a
  // segment may ask for.
  void ServeAll(size_t root_page, size_t flat_page) {
    Serve(true, "", root_page);
    Serve(false, "", flat_page);
    for (const Name& name : Names(true, ""))
      Serve(false, name.prefix ? name.key.key + kLast : name.key.key, flat_page);
  }

  // Runs `names` through the destination with `jobs` (as many segments
  // asked for ahead), then Finish, until one fails.
  Ran Run(int jobs, const std::vector<std::string>& names, bool with_unmatched) {
    Ran ran;
    std::vector<std::string> handed;
    Pipeline pipeline(&client, jobs);
    auto cursor = BucketDestination(
        &client, &pipeline, "b", prefix, jobs,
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

  // The listings asked for are `want`, each as often, in any order but the
  // delimiter listing's first page first.
  void ExpectListings(std::vector<std::string> want) const {
    std::vector<std::string> got = Listings();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], prefix + " /");
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
};

// Every key found or handed over in `steps`, in order.
std::vector<std::string> Seen(const std::vector<Step>& steps) {
  std::vector<std::string> seen;
  for (const Step& s : steps) {
    if (!s.found.empty()) seen.push_back(s.found);
    seen.insert(seen.end(), s.unmatched.begin(), s.unmatched.end());
  }
  return seen;
}

std::vector<std::string> KeysOf(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(k.key);
  return out;
}

// Below `prefix`: the keys "a.txt" and "c" and the common prefixes "a/" and
// "b/" in the delimiter listing, a folder marker "a/" among the keys below
// the first, and "a.txt" sorting before "a/" and the keys below it.
std::vector<Key> BaseKeys(const std::string& prefix = "p/") {
  return {{prefix + "a.txt", 5, "e-atxt"}, {prefix + "a/", 0, "e-dir"}, {prefix + "a/x", 1, "e-x"},
          {prefix + "a/y/z", 2, "e-z"},    {prefix + "b/1", 4, "e-1"},  {prefix + "c", 3, "e-c"}};
}

const std::vector<std::string> kBucketKeys = {
    "p/a.txt 5 \"e-atxt\"", "p/a/ 0 \"e-dir\" folder", "p/a/x 1 \"e-x\"",
    "p/a/y/z 2 \"e-z\"",    "p/b/1 4 \"e-1\"",         "p/c 3 \"e-c\"",
};

// The segments of BaseKeys("p/"), listed whole: with one job the page's two
// common prefixes make one segment, from "p/b/" after the keys below
// "p/a/"; with more each common prefix begins one, "p/a/" after the key
// "p/a.txt" before it.
const std::vector<std::string> kBaseListings1 = {"p/ /", "p/", "p/ after p/a/<U+10FFFF>"};
const std::vector<std::string> kBaseListings4 = {"p/ /", "p/", "p/ after p/a.txt",
                                                 "p/ after p/a/<U+10FFFF>"};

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

// Finish hands every key once, in byte order across the keys of the
// delimiter listing and those below its common prefixes, each segment
// listed once; a destination at the top of the bucket lists it without a
// prefix. No segment begins at the first name of the delimiter listing:
// the first segment lists from there.
TEST_F(BucketDestinationTest, FinishHandsEveryKeyOnceInByteOrder) {
  struct Case {
    std::string prefix;
    std::vector<Key> keys;
    int jobs;
    std::vector<std::string> listings;
    std::vector<std::string> handed;
  };
  std::vector<std::string> top = kBucketKeys;
  for (std::string& k : top) k.erase(0, 2);
  const Case cases[] = {
      {"p/", BaseKeys(), 1, kBaseListings1, kBucketKeys},
      {"p/", BaseKeys(), 4, kBaseListings4, kBucketKeys},
      {"", BaseKeys(""), 4, {" /", "", " after a.txt", " after a/<U+10FFFF>"}, top},
      {"p/",
       {{"p/a/x", 1, "e-x"}, {"p/b/1", 4, "e-1"}, {"p/c", 3, "e-c"}},
       4,
       {"p/ /", "p/", "p/ after p/a/<U+10FFFF>"},
       {"p/a/x 1 \"e-x\"", "p/b/1 4 \"e-1\"", "p/c 3 \"e-c\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\", " + std::to_string(c.keys.size()) + " keys, jobs " +
                 std::to_string(c.jobs));
    Service t(c.prefix, c.keys);
    t.ServeAll(1000, 1000);
    Ran ran = t.Run(c.jobs, {}, true);
    ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
    ASSERT_EQ(ran.steps.size(), 1u);
    EXPECT_EQ(ran.steps[0].unmatched, c.handed);
    t.ExpectListings(c.listings);
  }
}

// Each page of the delimiter listing begins segments at every k-th of its
// own common prefixes, k its common prefixes over the jobs (at least 1),
// counted from 1 on each page: five common prefixes, three on the first
// page and two on the second.
TEST_F(BucketDestinationTest, EachDelimiterPageBeginsItsOwnSegments) {
  const std::vector<Key> keys = {{"p/a/1", 1, "e-a"},
                                 {"p/b/1", 2, "e-b"},
                                 {"p/c/1", 3, "e-c"},
                                 {"p/d/1", 4, "e-d"},
                                 {"p/e/1", 5, "e-e"}};
  struct Case {
    int jobs;
    std::vector<std::string> segments;  // after the first, from the start
  };
  const Case cases[] = {
      // Every third of the first page, every second of the second.
      {1, {"p/ after p/b/<U+10FFFF>", "p/ after p/d/<U+10FFFF>"}},
      // Every second of the first page, each of the second.
      {2, {"p/ after p/a/<U+10FFFF>", "p/ after p/c/<U+10FFFF>", "p/ after p/d/<U+10FFFF>"}},
      // Each, but the first name of the listing.
      {3,
       {"p/ after p/a/<U+10FFFF>", "p/ after p/b/<U+10FFFF>", "p/ after p/c/<U+10FFFF>",
        "p/ after p/d/<U+10FFFF>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("jobs " + std::to_string(c.jobs));
    Service t("p/", keys);
    t.ServeAll(3, 1000);
    Ran ran = t.Run(c.jobs, {}, true);
    ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
    ASSERT_EQ(ran.steps.size(), 1u);
    EXPECT_EQ(ran.steps[0].unmatched, ShownAll(keys));
    std::vector<std::string> want = {"p/ /", "p/ / after p/c/", "p/"};
    want.insert(want.end(), c.segments.begin(), c.segments.end());
    t.ExpectListings(want);
  }
}

// Keys asked for in order are found with their size, ETag and folder flag,
// whether they are keys of the delimiter listing or below a common prefix,
// at a segment's start or not; each key passed over goes to the unmatched
// callback once, when a later name passes it. Without a callback the same
// keys are found, and no listing is asked for twice.
TEST_F(BucketDestinationTest, FindsKeysAskedForInOrder) {
  const std::vector<Step> want = {
      {"p/", "", {}},
      {"p/a.txt", "p/a.txt 5 \"e-atxt\"", {}},
      {"p/a/", "p/a/ 0 \"e-dir\" folder", {}},
      {"p/a/w", "", {}},
      {"p/a/y/z", "p/a/y/z 2 \"e-z\"", {"p/a/x 1 \"e-x\""}},
      {"p/b/", "", {}},
      {"p/b/0", "", {}},
      {"p/c", "p/c 3 \"e-c\"", {"p/b/1 4 \"e-1\""}},
      {"p/d", "", {}},
      {"", "", {}},
  };
  std::vector<std::string> names;
  for (const Step& s : want)
    if (!s.name.empty()) names.push_back(s.name);
  for (bool with_unmatched : {true, false}) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + (with_unmatched ? ", unmatched" : ""));
      Service t("p/", BaseKeys());
      t.ServeAll(1000, 1000);
      Ran ran = t.Run(jobs, names, with_unmatched);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      std::vector<Step> expected = want;
      if (!with_unmatched) {
        for (Step& s : expected) s.unmatched.clear();
      }
      ExpectSteps(ran.steps, expected);
      const std::vector<std::string>& all = jobs == 1 ? kBaseListings1 : kBaseListings4;
      if (with_unmatched) {
        t.ExpectListings(all);
      } else {
        const std::vector<std::string> listings = t.Listings();
        for (const std::string& listing : listings) {
          EXPECT_EQ(std::count(all.begin(), all.end(), listing), 1) << listing;
          EXPECT_EQ(std::count(listings.begin(), listings.end(), listing), 1) << listing;
        }
      }
    }
  }
}

// A segment asks for no page from where the next one begins on: the pages
// of two keys here run past it, and the page after that is never asked
// for; the names of a page from the next segment's start on are dropped,
// so that each key is found or handed over once.
TEST_F(BucketDestinationTest, ASegmentStopsWhereTheNextBegins) {
  const std::vector<Key> keys = {
      {"p/0", 1, "e0"},    {"p/1", 2, "e1"},    {"p/a.txt", 3, "e-atxt"},
      {"p/a/", 0, "e-d"},  {"p/a/x", 4, "e-x"}, {"p/a/y/z", 5, "e-z"},
      {"p/b/1", 6, "e-1"}, {"p/b/2", 7, "e-2"}, {"p/c", 8, "e-c"},
  };
  struct Case {
    int jobs;
    std::vector<std::string> listings;
  };
  const Case cases[] = {
      // One segment from "p/b/": the first stops with the page ending at
      // "p/b/2", the second lists from "p/a/" + U+10FFFF.
      {1,
       {"p/ /", "p/", "p/ after p/1", "p/ after p/a/", "p/ after p/a/y/z",
        "p/ after p/a/<U+10FFFF>", "p/ after p/b/2"}},
      // Segments from "p/a/" and "p/b/": the first stops with the page ending
      // at "p/a/", the second with the page ending at "p/b/1".
      {4,
       {"p/ /", "p/", "p/ after p/1", "p/ after p/a.txt", "p/ after p/a/x",
        "p/ after p/a/<U+10FFFF>", "p/ after p/b/2"}},
  };
  for (const Case& c : cases) {
    for (bool find_all : {false, true}) {
      SCOPED_TRACE("jobs " + std::to_string(c.jobs) + (find_all ? ", each found" : ", Finish"));
      Service t("p/", keys);
      t.ServeAll(1000, 2);
      Ran ran = t.Run(c.jobs, find_all ? KeysOf(keys) : std::vector<std::string>{}, true);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      EXPECT_EQ(Seen(ran.steps), ShownAll(keys));
      if (find_all) {
        for (const Step& s : ran.steps)
          EXPECT_EQ(s.unmatched, std::vector<std::string>{}) << s.name;
      }
      t.ExpectListings(c.listings);
    }
  }
}

// A name looked at ahead in a segment whose end is not known yet (the page
// of the delimiter listing where the next segment begins has not come) may
// lie past that end: it is still handed over or found once, by the
// segment it belongs to.
TEST_F(BucketDestinationTest, ANameLookedAtPastALaterSegmentsStartComesOnce) {
  const std::vector<Key> keys = {{"p/a/x", 1, "e-x"}, {"p/b/1", 2, "e-1"}, {"p/c", 3, "e-c"}};
  struct Case {
    const char* name;
    std::vector<Step> want;
  };
  // "p/a/zz" lies below "p/a/", the only name of the delimiter listing's
  // first page, so the first segment is read for it before the page
  // beginning a segment at "p/b/" is taken; it looks at "p/b/1" ahead.
  const Case cases[] = {
      {"found after",
       {{"p/a/zz", "", {"p/a/x 1 \"e-x\""}},
        {"p/b/1", "p/b/1 2 \"e-1\"", {}},
        {"", "", {"p/c 3 \"e-c\""}}}},
      {"handed by Finish",
       {{"p/a/zz", "", {"p/a/x 1 \"e-x\""}}, {"", "", {"p/b/1 2 \"e-1\"", "p/c 3 \"e-c\""}}}},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      Service t("p/", keys);
      t.ServeAll(1, 1000);
      std::vector<std::string> names;
      for (const Step& s : c.want)
        if (!s.name.empty()) names.push_back(s.name);
      Ran ran = t.Run(jobs, names, true);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      ExpectSteps(ran.steps, c.want);
      t.ExpectListings(
          {"p/ /", "p/ / after p/a/", "p/ / after p/b/", "p/", "p/ after p/a/<U+10FFFF>"});
    }
  }
}

// Names a segment lists before its start are dropped: a key written after
// the delimiter listing was read ("p/a.txt2", between the key "p/a.txt" a
// segment lists after and "p/a/" where it begins), and a key below "p/a/"
// after U+10FFFF, which the segment from "p/b/" lists after "p/a/" +
// U+10FFFF. The segment before hands or finds each of them, once.
TEST_F(BucketDestinationTest, NamesBeforeASegmentsStartAreDropped) {
  const std::vector<Key> keys = {
      {"p/a.txt", 5, "e-atxt"}, {"p/a.txt2", 6, "e-stray"},          {"p/a/", 0, "e-dir"},
      {"p/a/x", 1, "e-x"},      {"p/a/" + kLast + "z", 7, "e-last"}, {"p/b/1", 4, "e-1"},
      {"p/c", 3, "e-c"},
  };
  for (int jobs : {1, 4}) {
    for (bool find_all : {false, true}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + (find_all ? ", each found" : ", Finish"));
      Service t("p/", keys);
      // The delimiter listing as read before "p/a.txt2" was written.
      t.ExpectList(true, "")
          .Reply(200, {},
                 {PageOf({{"p/a.txt", 5, "e-atxt"}, {"p/c", 3, "e-c"}}, {"p/a/", "p/b/"}, false)})
          .Times(ScriptedSender::kAlways);
      t.ServeAll(1000, 1000);
      Ran ran = t.Run(jobs, find_all ? KeysOf(keys) : std::vector<std::string>{}, true);
      ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
      EXPECT_EQ(Seen(ran.steps), ShownAll(keys));
      if (find_all) {
        for (const Step& s : ran.steps)
          EXPECT_EQ(s.unmatched, std::vector<std::string>{}) << s.name;
      }
      t.ExpectListings(jobs == 1 ? kBaseListings1 : kBaseListings4);
    }
  }
}

// Truncated pages are followed: the delimiter listing's by its NextMarker,
// a segment's by its last key. A segment that begins on a later page of
// the delimiter listing lists after the last name of the page before: the
// common prefix "p/a/" (+ U+10FFFF) with two names a page, the key
// "p/a.txt" with one.
TEST_F(BucketDestinationTest, TruncatedPagesAreFollowed) {
  const std::vector<std::string> flat = {"p/", "p/ after p/a.txt", "p/ after p/a/x",
                                         "p/ after p/a/<U+10FFFF>"};
  struct Case {
    size_t root_page;
    std::vector<std::string> root;
  };
  const Case cases[] = {
      {2, {"p/ /", "p/ / after p/a/"}},
      {1, {"p/ /", "p/ / after p/a.txt", "p/ / after p/a/", "p/ / after p/b/"}},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      for (bool find_all : {false, true}) {
        SCOPED_TRACE("delimiter pages of " + std::to_string(c.root_page) + ", jobs " +
                     std::to_string(jobs) + (find_all ? ", each found" : ", Finish"));
        Service t("p/", BaseKeys());
        t.ServeAll(c.root_page, 2);
        Ran ran = t.Run(jobs, find_all ? KeysOf(BaseKeys()) : std::vector<std::string>{}, true);
        ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
        EXPECT_EQ(Seen(ran.steps), kBucketKeys);
        if (find_all) {
          for (const Step& s : ran.steps)
            EXPECT_EQ(s.unmatched, std::vector<std::string>{}) << s.name;
        }
        std::vector<std::string> want = c.root;
        want.insert(want.end(), flat.begin(), flat.end());
        t.ExpectListings(want);
      }
    }
  }
}

// A page that goes back, in the delimiter listing or in a segment, makes
// the Find or the Finish that needs it fail naming the listing, and it is
// not asked for again. A service that ignores the marker goes back in the
// first page of a segment after the first.
TEST_F(BucketDestinationTest, AListingThatGoesBackFails) {
  struct Case {
    const char* name;
    std::vector<int> jobs;
    std::function<void(Service&)> script;  // before the service's own pages
    std::string back;                      // the listing that goes back
    std::vector<std::string> names;        // the last one fails
    std::string error;
  };
  const std::string goes_back =
      "ListObjects(vuro://b/p/): the listing of bucket \"b\" goes back after the marker ";
  const Case cases[] = {
      {"the delimiter listing's second page",
       {1, 4},
       [](Service& t) {
         t.ExpectList(true, "")
             .Reply(200, {}, {PageOf({{"p/a.txt", 5, "e-atxt"}}, {"p/a/"}, true, "p/a/")})
             .Times(ScriptedSender::kAlways);
         t.ExpectList(true, "p/a/")
             .Reply(200, {}, {PageOf({{"p/c", 3, "e-c"}}, {"p/a/"}, false)})
             .Times(ScriptedSender::kAlways);
       },
       "p/ / after p/a/",
       {"p/c"},
       goes_back + "\"p/a/\": the common prefix \"p/a/\" does not sort after \"p/a/\""},
      {"a segment's second page",
       {4},
       [](Service& t) {
         t.ExpectList(false, "p/a.txt")
             .Reply(200, {}, {PageOf({{"p/a/", 0, "e-dir"}, {"p/a/x", 1, "e-x"}}, {}, true)})
             .Times(ScriptedSender::kAlways);
         t.ExpectList(false, "p/a/x")
             .Reply(200, {}, {PageOf({{"p/a/w", 2, "e-w"}}, {}, true)})
             .Times(ScriptedSender::kAlways);
       },
       "p/ after p/a/x",
       {"p/a/", "p/a/y/z"},
       goes_back + "\"p/a/x\": the key \"p/a/w\" does not sort after \"p/a/x\""},
      {"a segment's first page from the start of the prefix",
       {1, 4},
       [](Service& t) {
         std::vector<Key> all = BaseKeys();
         t.ExpectList(false, "p/a/" + kLast)
             .Reply(200, {}, {PageOf(all, {}, false)})
             .Times(ScriptedSender::kAlways);
       },
       "p/ after p/a/<U+10FFFF>",
       {"p/a.txt", "p/b/1"},
       goes_back + "\"p/a/" + kLast + "\": the key \"p/a.txt\" does not sort after \"p/a/" + kLast +
           "\""},
  };
  for (const Case& c : cases) {
    for (int jobs : c.jobs) {
      for (bool finish : {false, true}) {
        for (bool with_unmatched : {true, false}) {
          if (finish && !with_unmatched) continue;  // Finish then reads nothing
          SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs) +
                       (finish ? ", Finish" : "") + (with_unmatched ? ", unmatched" : ""));
          Service t("p/", BaseKeys());
          c.script(t);
          t.ServeAll(1000, 1000);
          const std::vector<std::string> names = finish ? std::vector<std::string>{} : c.names;
          Ran ran = t.Run(jobs, names, with_unmatched);
          ASSERT_NE(ran.err, nullptr);
          EXPECT_EQ(ErrorText(ran.err), c.error);
          EXPECT_EQ(ran.steps.size(), finish ? 0 : names.size() - 1);
          for (size_t i = 0; i < ran.steps.size(); ++i) {
            EXPECT_EQ(ran.steps[i].found.substr(0, names[i].size() + 1), names[i] + " ");
          }
          const std::vector<std::string> listings = t.Listings();
          EXPECT_EQ(std::count(listings.begin(), listings.end(), c.back), 1);
        }
      }
    }
  }
}

// A listing that fails (500s until the tries are spent, or a refusal)
// makes the Find or the Finish that needs it fail, naming the listing.
TEST_F(BucketDestinationTest, AFailedListingFails) {
  struct Case {
    const char* name;
    bool delimited;
    std::string marker;  // of the failing listing
    std::string shown;   // as Listings() shows it
    int status;
    std::string code;
    std::vector<std::string> names;
    size_t steps;  // that went through
  };
  const std::string later = "p/a/" + kLast;
  const std::vector<Case> cases = {
      {"the delimiter listing refused", true, "", "p/ /", 403, "AccessDenied", {"p/a.txt"}, 0},
      {"the delimiter listing failing", true, "", "p/ /", 500, "InternalError", {"p/a.txt"}, 0},
      {"the first segment refused", false, "", "p/", 403, "AccessDenied", {"p/a.txt"}, 0},
      {"the first segment failing", false, "", "p/", 500, "InternalError", {"p/a.txt"}, 0},
      {"a later segment refused",
       false,
       later,
       "p/ after p/a/<U+10FFFF>",
       403,
       "AccessDenied",
       {"p/a.txt", "p/b/1"},
       1},
      {"a later segment failing for Finish",
       false,
       later,
       "p/ after p/a/<U+10FFFF>",
       500,
       "InternalError",
       {"p/a.txt"},
       1},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
      Service t("p/", BaseKeys());
      // A flat listing's expectation would match the delimiter listing's
      // request too: that one's goes first.
      if (!c.delimited) t.Serve(true, "", 1000);
      t.ExpectList(c.delimited, c.marker)
          .Reply(c.status, {}, {ErrorDoc(c.code)})
          .Times(ScriptedSender::kAlways);
      t.ServeAll(1000, 1000);
      Ran ran = t.Run(jobs, c.names, true);
      ASSERT_NE(ran.err, nullptr);
      const std::string text = ErrorText(ran.err);
      EXPECT_EQ(text.rfind("ListObjects(vuro://b/p/): ", 0), 0u) << text;
      EXPECT_NE(text.find(c.code), std::string::npos) << text;
      EXPECT_EQ(ran.steps.size(), c.steps);
      if (c.steps > 0) {
        EXPECT_EQ(ran.steps[0].found, "p/a.txt 5 \"e-atxt\"");
      }
      const std::vector<std::string> listings = t.Listings();
      EXPECT_EQ(std::count(listings.begin(), listings.end(), c.shown),
                c.status == 500 ? 1 + kRetries : 1)
          << "only a 500 is tried again, and only by the client";
    }
  }
}

// Without an unmatched callback a segment that no name asked for falls in
// is never read: at most its first page is asked for ahead, never a page
// after it. Twelve common prefixes with two jobs make segments from the
// sixth ("p/05/") and the twelfth ("p/11/"), two keys a page.
TEST_F(BucketDestinationTest, ASegmentNoNameFallsInIsNotReadWithoutACallback) {
  std::vector<Key> keys;
  for (int i = 0; i < 12; ++i) {
    for (int k = 1; k <= 3; ++k) {
      Key key{"p/00/k0", static_cast<uint64_t>(i * 10 + k), "e"};
      key.key[2] = static_cast<char>('0' + i / 10);
      key.key[3] = static_cast<char>('0' + i % 10);
      key.key[6] = static_cast<char>('0' + k);
      key.etag.append(std::to_string(i)).append("-").append(std::to_string(k));
      keys.push_back(std::move(key));
    }
  }
  struct Case {
    const char* name;
    std::vector<Step> want;
    std::string unread_until;        // no page after a key from "p/05/" up to this
    std::vector<std::string> never;  // listings never asked for
  };
  const Case cases[] = {
      // The segment after the next is more than the jobs ahead: not even its
      // first page is asked for.
      {"a name in the first segment",
       {{"p/01/k2", "p/01/k2 12 \"e1-2\"", {}}, {"", "", {}}},
       "~",
       {"p/ after p/10/<U+10FFFF>"}},
      {"names in the first and the last segment",
       {{"p/01/k2", "p/01/k2 12 \"e1-2\"", {}},
        {"p/11/k3", "p/11/k3 113 \"e11-3\"", {}},
        {"", "", {}}},
       "p/11/",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service t("p/", keys);
    t.ServeAll(1000, 2);
    std::vector<std::string> names;
    for (const Step& s : c.want)
      if (!s.name.empty()) names.push_back(s.name);
    Ran ran = t.Run(2, names, false);
    ASSERT_EQ(ran.err, nullptr) << ErrorText(ran.err);
    ExpectSteps(ran.steps, c.want);
    const std::vector<std::string> listings = t.Listings();
    for (const std::string& listing : listings) {
      EXPECT_EQ(std::count(listings.begin(), listings.end(), listing), 1) << listing;
      const std::string after = "p/ after ";
      if (listing.rfind(after, 0) != 0) continue;
      const std::string marker = listing.substr(after.size());
      if (marker.find("<U+10FFFF>") != std::string::npos) continue;  // a segment's first page
      EXPECT_FALSE(marker >= "p/05/" && marker < c.unread_until) << listing;
    }
    // The pages that segments two and three begin with may have been asked
    // for ahead, and the first segment was read.
    EXPECT_NE(std::find(listings.begin(), listings.end(), "p/ after p/01/k1"), listings.end());
    for (const std::string& listing : c.never)
      EXPECT_EQ(std::find(listings.begin(), listings.end(), listing), listings.end()) << listing;
  }
}

}  // namespace
}  // namespace rerizad
