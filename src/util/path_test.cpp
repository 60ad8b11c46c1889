/*
 * Table-driven checks of the three path functions: each test loops over rows of input and expected
 * text and compares the results by content. EXPECT_EQ carries on after a mismatch, so one run
 * reports every failing row, and the streamed call text tells which row it was.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace rerizad {
namespace {

TEST(CleanPath, LexicalCleaning) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The longest dot-dot row needs the floor twice: "abc" and "def" are popped and the third ".."
  // is kept, then "ghi" and "jkl" are popped and the next ".." is kept beside the first, giving
  // "../../mno".
  const Case cases[] = {
      // already clean
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"abc/def", "abc/def"},
      {"/abc", "/abc"},
      {"/", "/"},
      // trailing slashes
      {"abc/", "abc"},
      {"/a/b/", "/a/b"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      // repeated slashes
      {"a//b", "a/b"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      // dot elements
      {"a/./b", "a/b"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // dot-dot elements
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"abc//./../def", "def"},
      // names that only look like dots
      {"a/.../b", "a/.../b"},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(CleanPath(tc.in), tc.out) << "CleanPath(\"" << tc.in << "\")";
}

TEST(JoinPath, JoinsAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  };
  // Two empty arguments give "", unlike CleanPath, which turns an empty path into ".". A leading
  // slash in b does not restart at the root: "a/b" and "/c" meet as "a/b//c", and cleaning folds
  // the double slash.
  const Case cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "a", "a"},
      {"", "/a/", "/a"},
      {"/", "", "/"},
      {"/", "a", "/a"},
      {"a/b", "c", "a/b/c"},
      {"a/b", "/c", "a/b/c"},
      {"a/b/", "c/", "a/b/c"},
      {"/home/u//.aws/./", "config.json", "/home/u/.aws/config.json"},
      {"a", "../b", "b"},
      {"a", "../../b", "../b"},
      {".", ".", "."},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(JoinPath(tc.a, tc.b), tc.out) << "JoinPath(\"" << tc.a << "\", \"" << tc.b << "\")";
}

TEST(LastElement, TrailingSlashesIgnored) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "a/.." expects ".." because the name is not cleaned first; cleaning would have reduced it to
  // ".".
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"f.txt", "f.txt"},
      {"d/f.txt", "f.txt"},
      {"/abs/d/f.txt", "f.txt"},
      {"photos/", "photos"},
      {"a/b//", "b"},
      {"a//b", "b"},
      {"/top", "top"},
      {"../x", "x"},
      {"a/..", ".."},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(LastElement(tc.in), tc.out) << "LastElement(\"" << tc.in << "\")";
}

}  // namespace
}  // namespace rerizad
