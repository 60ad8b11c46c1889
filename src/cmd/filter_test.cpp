/*
 * Checks the filter through its public factories: a table of names drives the order of the
 * skipping rules, and a second table feeds patterns that RE2 rejects. The remaining tests cover a
 * filter built without a prefix and the downcast from a general error to a PatternError. The tests
 * share no state, so they can run in any order.
 */
#include "cmd/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rerizad {
namespace {

// One row of the rules table; what labels the row in failure messages, and filtered is the
// expected answer, true meaning skipped.
struct FilterCase {
  const char* what;
  std::string prefix;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string name;
  bool filtered;
};

TEST(Filter, IsFilteredRules) {
  // The rows pin the precedence of prefix, include and exclude. With prefix "a/", include "x" and
  // exclude "y", the name a/y passes the prefix test, misses the include and is skipped by the
  // exclude, while a/xy is rescued by its x. In the row for é.txt the dot must match one character
  // although é takes two bytes in UTF-8.
  const std::vector<FilterCase> cases = {
      {"nothing set passes everything", "", {}, {}, "any/thing.txt", false},
      {"nothing set passes the empty name", "", {}, {}, "", false},
      {"name shorter than the prefix", "logs/", {}, {}, "logs", true},
      {"name inside the prefix", "logs/", {}, {}, "logs/a.txt", false},
      {"prefix is tested at the start only", "logs/", {}, {}, "other/logs/a.txt", true},
      {"prefix comparison is byte-wise", "Logs/", {}, {}, "logs/a.txt", true},
      {"include alone skips nothing (match)", "", {"\\.txt$"}, {}, "a.txt", false},
      {"include alone skips nothing (no match)", "", {"\\.txt$"}, {}, "b.jpg", false},
      {"exclude anchored at the end", "", {}, {"\\.tmp$"}, "x.tmp", true},
      {"exclude anchored at the end, later text", "", {}, {"\\.tmp$"}, "x.tmp.bak", false},
      {"exclude matches anywhere (folder)", "", {}, {"tmp"}, "a/tmp/b", true},
      {"exclude matches anywhere (inside a word)", "", {}, {"tmp"}, "page.tmpl", true},
      {"include rescues from exclude", "", {"keep"}, {"\\.log$"}, "keep.log", false},
      {"exclude without rescue", "", {"keep"}, {"\\.log$"}, "other.log", true},
      {"prefix outranks include", "logs/", {"."}, {}, "other/x", true},
      {"empty exclude matches every name", "", {}, {""}, "whatever", true},
      {"empty exclude spares what include matches", "", {"\\.md$"}, {""}, "README.md", false},
      {"matching is case-sensitive", "", {}, {"A"}, "a.txt", false},
      {"case folding on request", "", {}, {"(?i)A"}, "a.txt", true},
      {"caret anchors at the start of the name", "", {}, {"^sub/"}, "dir/sub/x", false},
      {"caret anchors at the start (match)", "", {}, {"^sub/"}, "sub/x", true},
      {"second exclude pattern is tried", "", {}, {"\\.a$", "\\.b$"}, "x.b", true},
      {"second include pattern rescues", "", {"^z", "keep"}, {"."}, "x.keep", false},
      {"unicode names and patterns", "", {}, {"ü+\\.txt$"}, "dir/grüüß/müü.txt", true},
      {"unicode dot is one character", "", {}, {"^.\\.txt$"}, "é.txt", true},
      {"prefix with include and exclude, inside", "a/", {"x"}, {"y"}, "a/y", true},
      {"prefix with include and exclude, rescued", "a/", {"x"}, {"y"}, "a/xy", false},
  };
  for (const FilterCase& c : cases) {
    auto filter = NewFilterWithPrefix(c.prefix, c.include, c.exclude);
    // A fatal assertion, because the lines below dereference the result.
    ASSERT_TRUE(filter.ok()) << c.what << ": " << ErrorText(filter.error());
    EXPECT_EQ((*filter)->IsFiltered(c.name), c.filtered) << c.what << " (name " << c.name << ")";
    EXPECT_EQ((*filter)->Prefix(), c.prefix) << c.what;
  }
}

TEST(Filter, NewFilterHasNoPrefix) {
  // Built by the factory that leaves the prefix empty, so only the exclude pattern can skip a
  // name.
  auto filter = NewFilter({}, {"\\.tmp$"});
  ASSERT_TRUE(filter.ok());
  EXPECT_EQ((*filter)->Prefix(), "");
  EXPECT_TRUE((*filter)->IsFiltered("x.tmp"));
  EXPECT_FALSE((*filter)->IsFiltered("x.txt"));
}

TEST(Filter, InvalidPatternNamesThePatternAndReason) {
  struct Bad {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::string pattern;
  };
  // Each pattern field holds the one that must be reported. In the second and third rows a valid
  // pattern comes first, so compiling has to go on past it; the last row has a fault in both lists
  // and expects the include one.
  const std::vector<Bad> cases = {
      {{"("}, {}, "("},
      {{"ok"}, {"[z-a]"}, "[z-a]"},
      {{}, {"fine", "a**"}, "a**"},
      {{"(?P<n>x"}, {"also bad ("}, "(?P<n>x"},  // the first bad one, includes first
  };
  for (const Bad& c : cases) {
    // Going through the prefix factory also shows that it hands on the PatternError of NewFilter
    // unchanged.
    auto filter = NewFilterWithPrefix("p/", c.include, c.exclude);
    ASSERT_FALSE(filter.ok()) << c.pattern;
    const PatternError* bad = AsPatternError(filter.error());
    ASSERT_NE(bad, nullptr) << c.pattern;
    EXPECT_EQ(bad->pattern(), c.pattern);
    // The reason is RE2's own wording, so the test only requires some text and then reuses it to
    // build the expected message.
    EXPECT_FALSE(bad->reason().empty());
    EXPECT_EQ(ErrorText(filter.error()),
              "invalid regular expression \"" + c.pattern + "\": " + bad->reason());
  }
}

TEST(Filter, AsPatternErrorIgnoresOtherErrors) {
  // An ordinary error and the null error that stands for success must both give null, so callers
  // may ask without testing first.
  EXPECT_EQ(AsPatternError(NewError("x")), nullptr);
  EXPECT_EQ(AsPatternError(nullptr), nullptr);
}

}  // namespace
}  // namespace rerizad
