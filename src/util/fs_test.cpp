#include "util/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "util/test_support.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WriteFile;

TEST(MkdirAll, MakesEveryMissingParentAndRefusesAFileInTheWay) {
  TempDir tmp("fs");
  ASSERT_EQ(MkdirAll(tmp / "a/b/c"), nullptr);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_EQ(MkdirAll(tmp / "a/b"), nullptr);  // folders that exist are fine

  WriteFile(tmp / "f", "F");
  const std::string in_the_way = "mkdir " + (tmp / "f") + ": Not a directory";
  EXPECT_EQ(ErrorText(MkdirAll(tmp / "f")), in_the_way);
  EXPECT_EQ(ErrorText(MkdirAll(tmp / "f/sub/deeper")), in_the_way);
  EXPECT_EQ(test_support::ReadFile(tmp / "f"), "F");
}

TEST(MakeParent, MakesTheFolderAboveOnly) {
  TempDir tmp("fs");
  ASSERT_EQ(MakeParent(tmp / "p/q/file.txt"), nullptr);
  EXPECT_TRUE(fs::is_directory(tmp / "p/q"));
  EXPECT_FALSE(fs::exists(tmp / "p/q/file.txt"));
  EXPECT_EQ(MakeParent("/top"), nullptr);
}

TEST(AbsPath, JoinsTheWorkingFolderAndCleans) {
  TempDir tmp("fs");
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  const std::string here = fs::current_path().string();
  auto relative = AbsPath("x/../y/");
  auto dot = AbsPath(".");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(*relative, here + "/y");
  EXPECT_EQ(*dot, here);
  EXPECT_EQ(*AbsPath("/a//b/./c/"), "/a/b/c");
}

}  // namespace
}  // namespace rerizad
