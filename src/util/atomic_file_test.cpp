#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/test_support.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;
using test_support::ModeOf;
using test_support::Names;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::UmaskScope;
using test_support::WriteFile;

TEST(AtomicFile, DroppedWithoutCommitLeavesDestination) {
  TempDir dir("atomic");
  const std::string dest = dir.Join("data.json");
  WriteFile(dest, "old");
  std::string temp;
  {
    auto file = AtomicFile::Create(dest);
    ASSERT_TRUE(file.ok()) << ErrorText(file.error());
    temp = (*file)->temp_path();
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(dest).parent_path());
    EXPECT_TRUE(fs::exists(temp));
    ASSERT_EQ((*file)->Write("new", 3), nullptr);
    EXPECT_EQ(ReadFile(dest), "old");
  }
  EXPECT_EQ(ReadFile(dest), "old");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicFile, CommitReplaces) {
  TempDir dir("atomic");
  const std::string dest = dir.Join("data.json");
  WriteFile(dest, "a much longer old content");
  auto file = AtomicFile::Create(dest, /*durable=*/true);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ((*file)->Write("new", 3), nullptr);
  ASSERT_EQ((*file)->Write("er", 2), nullptr);
  ASSERT_EQ((*file)->Commit(), nullptr);
  const std::string temp = (*file)->temp_path();
  file.value().reset();
  EXPECT_EQ(ReadFile(dest), "newer");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicFile, ModesOfNewAndReplacedFiles) {
  TempDir dir("atomic");
  {
    UmaskScope mask(027);
    EXPECT_EQ(CurrentUmask(), 027u);
    EXPECT_EQ(CurrentUmask(), 027u) << "reading the mask must not change it";
    EXPECT_EQ(WriteFileAtomic(dir.Join("new"), "x"), nullptr);
    WriteFile(dir.Join("kept"), "old");
    ASSERT_EQ(::chmod(dir.Join("kept").c_str(), 0604), 0);
    EXPECT_EQ(WriteFileAtomic(dir.Join("kept"), ""), nullptr);
  }
  EXPECT_EQ(ModeOf(dir.Join("new")), 0640u);
  EXPECT_EQ(ModeOf(dir.Join("kept")), 0604u);
  EXPECT_EQ(ReadFile(dir.Join("kept")), "");
}

TEST(AtomicFile, Failures) {
  TempDir dir("atomic");
  // The folder is not created.
  auto missing = AtomicFile::Create(dir.Join("no/such/file"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(ErrorText(missing.error()).find(dir.Join("no/such/file")), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Join("no")));

  // A folder in the destination's place: the rename fails, nothing is left.
  ASSERT_TRUE(fs::create_directory(dir.Join("taken")));
  Error err = WriteFileAtomic(dir.Join("taken"), "x");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("rename"), std::string::npos) << ErrorText(err);
  EXPECT_TRUE(fs::is_directory(dir.Join("taken")));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace rerizad
