#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace rerizad {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rerizad-atomic-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AtomicFile, DroppedWithoutCommitLeavesDestination) {
  TempDir dir;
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
  EXPECT_EQ(dir.List(), std::vector<std::string>{"data.json"});
}

TEST(AtomicFile, CommitReplaces) {
  TempDir dir;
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
  EXPECT_EQ(dir.List(), std::vector<std::string>{"data.json"});
}

TEST(AtomicFile, ModesOfNewAndReplacedFiles) {
  TempDir dir;
  const mode_t old_mask = ::umask(027);
  EXPECT_EQ(CurrentUmask(), 027u);
  EXPECT_EQ(CurrentUmask(), 027u) << "reading the mask must not change it";
  EXPECT_EQ(WriteFileAtomic(dir.Join("new"), "x"), nullptr);
  WriteFile(dir.Join("kept"), "old");
  ASSERT_EQ(::chmod(dir.Join("kept").c_str(), 0604), 0);
  EXPECT_EQ(WriteFileAtomic(dir.Join("kept"), ""), nullptr);
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(dir.Join("new")), 0640u);
  EXPECT_EQ(ModeOf(dir.Join("kept")), 0604u);
  EXPECT_EQ(ReadFile(dir.Join("kept")), "");
}

TEST(AtomicFile, Failures) {
  TempDir dir;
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
  EXPECT_EQ(dir.List(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace rerizad
