// Which keys of a tree download write the same local file, claimed in
// listing order; and, over every small bucket, that the claims with the
// service's answer find exactly the keys whose file an earlier key writes.
#include "transfer/local_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rerizad {
namespace {

TEST(LocalNameOf, CleansAsTheDownloadPathDoes) {
  const std::map<std::string, std::string> cases = {
      {"a/b", "a/b"},      {"a//b", "a/b"},
      {"a/./b", "a/b"},    {"./a", "a"},
      {"/a", "a"},         {"a/b/", "a/b"},
      {"a/x/../b", "a/b"}, {"A/b", "A/b"},
      {"../x", "../x"},    {"a/../../x", "a/../../x"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(LocalNameOf(key), name) << key;
}

struct Claimed {
  LocalNames::Claim::Kind kind;
  std::string other;
};

// Claims `keys` in the order given.
std::vector<Claimed> ClaimAll(const std::vector<std::string>& keys) {
  LocalNames names;
  std::vector<Claimed> out;
  for (const std::string& key : keys) {
    LocalNames::Claim c = names.Take(key);
    out.push_back({c.kind, c.other});
  }
  return out;
}

TEST(LocalNames, ClaimsInListingOrder) {
  using K = LocalNames::Claim::Kind;
  struct Case {
    std::vector<std::string> keys;  // in listing order
    std::vector<Claimed> want;
  };
  const std::vector<Case> cases = {
      // The odd key sorts first: the plain one is caught by the kept name.
      {{"a//b", "a/b"}, {{K::kFree, ""}, {K::kTaken, "a//b"}}},
      {{"a/./b", "a//b", "a/b"}, {{K::kFree, ""}, {K::kTaken, "a/./b"}, {K::kTaken, "a/./b"}}},
      {{"./a", "a"}, {{K::kFree, ""}, {K::kTaken, "./a"}}},
      // The plain key sorts first: only the service can tell.
      {{"a/b", "a/b/"}, {{K::kFree, ""}, {K::kAskService, "a/b"}}},
      {{"a/-b", "a//-b"}, {{K::kFree, ""}, {K::kAskService, "a/-b"}}},
      // Given in the other order, as a test of the rule alone.
      {{"a/b", "a//b"}, {{K::kFree, ""}, {K::kFree, ""}}},
      // Names that differ in case or in their bytes are different files.
      {{"A/b", "a//B", "a/b"}, {{K::kFree, ""}, {K::kFree, ""}, {K::kFree, ""}}},
      {{"caf\xc3\xa9", "cafe\xcc\x81"}, {{K::kFree, ""}, {K::kFree, ""}}},
      {{"a/b", "a/bc", "a/c"}, {{K::kFree, ""}, {K::kFree, ""}, {K::kFree, ""}}},
  };
  for (const Case& c : cases) {
    std::vector<Claimed> got = ClaimAll(c.keys);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.keys[i];
      EXPECT_EQ(got[i].other, c.want[i].other) << c.keys[i];
    }
  }
}

TEST(LocalNames, KeepsNothingForPlainKeys) {
  LocalNames names;
  for (int i = 0; i < 1000; ++i) names.Take("dir/" + std::to_string(i) + "/file");
  EXPECT_EQ(names.kept(), 0u);
  names.Take("dir//x");
  EXPECT_EQ(names.kept(), 1u);
}

// Every bucket of keys up to 4 bytes over an alphabet that holds the bytes
// sorting around "/" and ".": claimed in byte order, with the service
// answering from the bucket itself, a key fails exactly when an earlier key
// writes its file.
TEST(LocalNames, FindsEveryCollisionOfSmallBuckets) {
  const std::string alphabet = "-./a";
  std::vector<std::string> all;
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : level)
      for (char ch : alphabet) next.push_back(s + ch);
    all.insert(all.end(), next.begin(), next.end());
    level = next;
  }
  // Keys that write a file inside the root, grouped by that file.
  std::map<std::string, std::vector<std::string>> by_name;
  for (const std::string& k : all) {
    const std::string name = LocalNameOf(k);
    if (!name.empty() && name.rfind("..", 0) != 0) by_name[name].push_back(k);
  }
  int checked = 0;
  for (const auto& [name, group] : by_name) {
    if (group.size() < 2) continue;
    // Each pair of keys of one file, among some keys of other files.
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        std::vector<std::string> bucket = {group[i], group[j], "a", "-", "a-a", "a/a/"};
        std::sort(bucket.begin(), bucket.end());
        bucket.erase(std::unique(bucket.begin(), bucket.end()), bucket.end());
        const std::set<std::string> present(bucket.begin(), bucket.end());
        LocalNames names;
        std::set<std::string> written;
        for (const std::string& key : bucket) {
          LocalNames::Claim c = names.Take(key);
          bool fails = c.kind == LocalNames::Claim::kTaken ||
                       (c.kind == LocalNames::Claim::kAskService && present.count(c.other));
          const bool want = written.count(LocalNameOf(key)) > 0;
          ASSERT_EQ(fails, want) << "key " << key << " of " << group[i] << ", " << group[j];
          if (c.kind == LocalNames::Claim::kAskService && present.count(c.other)) {
            EXPECT_EQ(LocalNameOf(c.other), LocalNameOf(key));
          }
          if (!fails) written.insert(LocalNameOf(key));
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace rerizad
