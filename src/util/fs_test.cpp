/*
 * Runs the path helpers and the file stamp against real folders and files, and compares full error
 * texts where the name in the error matters. The stamp test takes one stamp, acts on the file
 * through the same descriptor, takes another and checks whether the two differ.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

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
  // Both calls give the same text: the recursion climbs from "f/sub/deeper" to "f", finds a file
  // there, and the error from that level is passed up unchanged.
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
  // Read back rather than taken from tmp, since the system reports the working folder with links
  // resolved and the two texts could differ.
  const std::string here = fs::current_path().string();
  auto relative = AbsPath("x/../y/");
  auto dot = AbsPath(".");
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(*relative, here + "/y");
  EXPECT_EQ(*dot, here);
  EXPECT_EQ(*AbsPath("/a//b/./c/"), "/a/b/c");
}

// What an upload's stamps must see: bytes rewritten in place at the same
// size, even with the old modification time put back (as `touch -r` or a
// copy that keeps times does), a length changed; and what
// they must not: nothing done, or the file read.
TEST(StampOf, ChangesWithTheOpenFilesBytesLengthOrTimesOnly) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, int fd)> act;
    bool changed;
  };
  // Two bytes written over the first two leave the size at 16, so only the times can give the
  // change away.
  const auto write_at_start = [](int fd) { ASSERT_EQ(::pwrite(fd, "XY", 2, 0), 2); };
  const std::vector<Case> cases = {
      {"nothing done", [](const std::string&, int) {}, false},
      {"rewritten in place", [&](const std::string&, int fd) { write_at_start(fd); }, true},
      {"rewritten, its modification time put back",
       [&](const std::string&, int fd) {
         // Putting the modification time back is itself a status change, so the stamp still
         // differs by its ctime.
         struct stat before;
         ASSERT_EQ(::fstat(fd, &before), 0);
         write_at_start(fd);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
       },
       true},
      {"truncated", [](const std::string&, int fd) { ASSERT_EQ(::ftruncate(fd, 3), 0); }, true},
      {"read",
       [](const std::string&, int fd) {
         // Reading may move the access time, which the stamp leaves out for this reason.
         char buf[4];
         ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("stamp");
    const std::string path = tmp / "f";
    WriteFile(path, "the file's bytes");
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    Result<FileStamp> before = StampOf(fd.get(), path);
    ASSERT_TRUE(before.ok()) << ErrorText(before.error());
    // Past the file system clock's tick, which may be a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.act(path, fd.get());
    Result<FileStamp> after = StampOf(fd.get(), path);
    ASSERT_TRUE(after.ok()) << ErrorText(after.error());
    EXPECT_EQ(*before != *after, c.changed);
  }

  // The name serves only for the error text; fstat goes by the descriptor alone.
  EXPECT_EQ(ErrorText(StampOf(-1, "gone").error()), "stat gone: Bad file descriptor");
}

}  // namespace
}  // namespace rerizad
