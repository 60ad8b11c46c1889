#include "util/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "util/test_support.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;
using test_support::InodeOf;
using test_support::Names;
using test_support::ReadFile;
using test_support::RunUnprivileged;
using test_support::TempDir;
using test_support::WriteFile;

// Opens `path`, writes `data` in two pieces and commits.
Error WriteThrough(const std::string& path, const std::string& data,
                   OutputFile::Kind* kind = nullptr) {
  auto out = OutputFile::Open(path);
  if (!out) return out.error();
  if (kind) *kind = (*out)->kind();
  const size_t half = data.size() / 2;
  if (Error err = (*out)->Write(data.data(), half)) return err;
  if (Error err = (*out)->Write(data.data() + half, data.size() - half)) return err;
  return (*out)->Commit();
}

TEST(OutputFile, RegularFileIsReplacedWhole) {
  TempDir dir("output");
  const std::string dest = dir / "data.bin";
  WriteFile(dest, "a much longer old content");
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  const ino_t before = InodeOf(dest);
  {
    auto out = OutputFile::Open(dest);
    ASSERT_TRUE(out.ok()) << ErrorText(out.error());
    EXPECT_EQ((*out)->kind(), OutputFile::Kind::kReplace);
    ASSERT_EQ((*out)->Write("new", 3), nullptr);
    // The bytes go to a hidden file beside the destination until Commit.
    EXPECT_EQ(ReadFile(dest), "a much longer old content");
    EXPECT_EQ(Names(dir.path()).size(), 2u);
  }
  EXPECT_EQ(ReadFile(dest), "a much longer old content") << "dropped without Commit";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.bin"});

  OutputFile::Kind kind;
  ASSERT_EQ(WriteThrough(dest, "newer", &kind), nullptr);
  EXPECT_EQ(kind, OutputFile::Kind::kReplace);
  EXPECT_EQ(ReadFile(dest), "newer");
  EXPECT_NE(InodeOf(dest), before) << "renamed into place, not rewritten";
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.bin"});
}

// Links are followed to the file they end at, which is replaced in its own
// folder; every link of the way stays as it was.
TEST(OutputFile, LinksAreFollowedAndKept) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> text
    std::string dest;                                        // what is opened
    std::string target;                                      // the file written
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"relative text, same folder",
       {{"data/link", "real.txt"}},
       "data/link",
       "data/real.txt",
       true},
      // The text counts from the link's folder, not from the working folder.
      {"relative text, other folder",
       {{"links/l", "../data/real.txt"}},
       "links/l",
       "data/real.txt",
       true},
      {"chain of links",
       {{"links/a", "b"}, {"links/b", "../data/c"}, {"data/c", "real.txt"}},
       "links/a",
       "data/real.txt",
       true},
      {"absolute text", {{"links/abs", "@/data/real.txt"}}, "links/abs", "data/real.txt", true},
      // A dangling link creates the file it names, as a shell's ">" would.
      {"dangling link", {{"links/d", "../data/fresh.txt"}}, "links/d", "data/fresh.txt", false},
      {"link to a folder's file by a linked folder",
       {{"linkdir", "data"}},
       "linkdir/real.txt",
       "linkdir/real.txt",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("output");
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "links");
    WriteFile(dir / "data/real.txt", "old bytes");
    for (const auto& [link, text] : c.links) {
      std::string t = text[0] == '@' ? dir.path() + text.substr(1) : text;
      ASSERT_EQ(::symlink(t.c_str(), (dir / link).c_str()), 0) << link;
    }

    auto out = OutputFile::Open(dir / c.dest);
    ASSERT_TRUE(out.ok()) << ErrorText(out.error());
    EXPECT_EQ((*out)->kind(), OutputFile::Kind::kReplace);
    EXPECT_EQ(fs::canonical(fs::path((*out)->target()).parent_path()),
              fs::canonical(fs::path(dir / c.target).parent_path()));
    ASSERT_EQ((*out)->Write("new bytes", 9), nullptr);
    ASSERT_EQ((*out)->Commit(), nullptr);

    EXPECT_EQ(ReadFile(dir / c.target), "new bytes");
    EXPECT_TRUE(
        fs::is_regular_file(fs::symlink_status(dir / "data" / fs::path(c.target).filename())));
    for (const auto& [link, text] : c.links) {
      std::string t = text[0] == '@' ? dir.path() + text.substr(1) : text;
      ASSERT_TRUE(fs::is_symlink(dir / link)) << link << " was replaced";
      EXPECT_EQ(fs::read_symlink(dir / link).string(), t);
    }
    // Nothing but the links and the files is left: no temporary file.
    std::vector<std::string> want = {"real.txt", fs::path(c.target).filename().string()};
    for (const auto& [link, text] : c.links)
      if (link.rfind("data/", 0) == 0) want.push_back(link.substr(5));
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(Names(dir / "data"), want);
    for (const std::string& d : {std::string("data"), std::string("links")})
      for (const std::string& name : Names(dir / d))
        EXPECT_EQ(name.find(".rerizad-"), std::string::npos) << d << "/" << name;
  }
}

// What cannot be opened for writing is refused by Open, named as given.
TEST(OutputFile, RefusalsNameThePathAsGiven) {
  TempDir dir("output");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::symlink("folder", (dir / "to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);
  ASSERT_EQ(::symlink("missing/file", (dir / "to-missing-folder").c_str()), 0);
  WriteFile(dir / "plain", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "folder", ": Is a directory"},
      {dir / "to-folder", ": Is a directory"},
      {dir / "no/such/file", ": No such file or directory"},
      {dir / "to-missing-folder", ": No such file or directory"},
      {dir / "loop-a", ": Too many levels of symbolic links"},
      {dir / "plain/below", ": Not a directory"},
  };
  for (const auto& [path, reason] : cases) {
    auto out = OutputFile::Open(path);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(ErrorText(out.error()), "open " + path + reason);
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "loop-a", "loop-b", "plain",
                                                         "to-folder", "to-missing-folder"}));
  EXPECT_TRUE(Names(dir / "folder").empty());
}

TEST(OutputFile, PipeIsWrittenStraightThrough) {
  TempDir dir("output");
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (dir / "to-pipe").c_str()), 0);
  for (const std::string& dest : {fifo, dir / "to-pipe"}) {
    SCOPED_TRACE(dest);
    // The reader opens the pipe and reads to its end: what Commit must give.
    auto reader = std::async(std::launch::async, [&] { return ReadFile(fifo); });
    OutputFile::Kind kind;
    ASSERT_EQ(WriteThrough(dest, "through the pipe", &kind), nullptr);
    EXPECT_EQ(kind, OutputFile::Kind::kStraight);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_symlink(dir / "to-pipe"));
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"pipe", "to-pipe"}));
  }
}

TEST(OutputFile, DeviceIsWrittenStraightThrough) {
  struct stat before;
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  OutputFile::Kind kind;
  ASSERT_EQ(WriteThrough("/dev/null", "discarded", &kind), nullptr);
  EXPECT_EQ(kind, OutputFile::Kind::kStraight);
  struct stat after;
  ASSERT_EQ(::lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

// /dev/fd/N (like /dev/stdout) names an open descriptor: writing through it
// reaches the file that descriptor has open, which is not replaced.
TEST(OutputFile, DescriptorLinkIsWrittenStraightThrough) {
  TempDir dir("output");
  const std::string file = dir / "redirected.txt";
  WriteFile(file, "old content here");
  const ino_t before = InodeOf(file);
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string dest = "/dev/fd/" + std::to_string(fd);
  OutputFile::Kind kind;
  Error err = WriteThrough(dest, "new", &kind);
  ::close(fd);
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(kind, OutputFile::Kind::kStraight);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(InodeOf(file), before);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"redirected.txt"});
}

// A folder that takes no new file: a writable file in it is rewritten in
// place, and only on Commit. The bytes are staged in $TMPDIR until then, so
// a transfer that fails or is dropped leaves the file byte for byte as it
// was. As root the steps run in a child without root's rights (uid 65534),
// since root writes in any folder.
TEST(OutputFile, ReadOnlyFolderWithWritableFileIsRewrittenOnlyOnCommit) {
  TempDir dir("output");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir / "ro";
  const std::string staging = dir / "staging";
  fs::create_directory(folder);
  fs::create_directory(staging);
  ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
  const std::string file = folder + "/f.txt";
  const std::string locked = folder + "/locked.txt";
  const std::string old_content = "the old and longer content";
  WriteFile(file, old_content);
  WriteFile(locked, "keep");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const ino_t before = InodeOf(file);

  // Exit status: 0 when every step held, else the number of the failed step.
  int status = RunUnprivileged([&]() -> int {
    if (::setenv("TMPDIR", staging.c_str(), 1) != 0) return 99;
    {
      auto out = OutputFile::Open(file);
      if (!out) return 1;
      if ((*out)->kind() != OutputFile::Kind::kInPlace) return 2;
      if (!(*out)->CanWriteAt()) return 3;
      const std::string staged = (*out)->written_path();
      if (staged.rfind(staging + "/", 0) != 0) return 4;  // staged in $TMPDIR
      if ((*out)->Write("new", 3) != nullptr) return 5;
      if ((*out)->WriteAt(10, "late", 4) != nullptr) return 6;
      if (ReadFile(file) != old_content) return 7;  // written, not committed
      if (ReadFile(staged).size() != 14) return 8;
    }  // dropped without Commit, as after a failed or corrupt download
    if (ReadFile(file) != old_content) return 9;
    if (!Names(staging).empty()) return 10;  // the staging file went too

    OutputFile::Kind kind;
    if (WriteThrough(file, "new", &kind) != nullptr) return 11;
    if (kind != OutputFile::Kind::kInPlace) return 12;
    if (ReadFile(file) != "new") return 13;  // cut to the new length
    {
      // Pieces out of order, as ranged downloads write them.
      auto out = OutputFile::Open(file);
      if (!out) return 14;
      if ((*out)->WriteAt(4, "later", 5) != nullptr) return 15;
      if ((*out)->WriteAt(0, "one ", 4) != nullptr) return 16;
      if ((*out)->Commit() != nullptr) return 17;
    }
    if (ReadFile(file) != "one later") return 18;
    {
      auto out = OutputFile::Open(file);
      if (!out || (*out)->Commit() != nullptr) return 19;  // nothing written: empty
    }
    if (ReadFile(file) != "") return 20;
    if (!Names(staging).empty()) return 21;
    auto refused = OutputFile::Open(locked);
    if (refused.ok()) return 22;
    if (ErrorText(refused.error()) != "open " + locked + ": Permission denied") return 23;
    auto created = OutputFile::Open(folder + "/new.txt");
    if (created.ok()) return 24;
    if (ErrorText(created.error()) != "open " + folder + "/new.txt: Permission denied") return 25;
    if (!Names(staging).empty()) return 26;
    return 0;
  });
  EXPECT_EQ(status, 0) << "failed step " << status;
  EXPECT_EQ(InodeOf(file), before);
  EXPECT_EQ(ReadFile(locked), "keep");
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"f.txt", "locked.txt"}));
  EXPECT_TRUE(Names(staging).empty());
}

// Where no staging file can be made either, the destination is refused
// before any byte moves, and left as it was.
TEST(OutputFile, InPlaceRewriteWithoutAStagingFolderIsRefused) {
  TempDir dir("output");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir / "ro";
  fs::create_directory(folder);
  const std::string file = folder + "/f.txt";
  WriteFile(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::string missing = dir / "no-such-folder";
  int status = RunUnprivileged([&]() -> int {
    if (::setenv("TMPDIR", missing.c_str(), 1) != 0) return 99;
    auto out = OutputFile::Open(file);
    if (out.ok()) return 1;
    if (ErrorText(out.error()).find("open " + missing + "/") != 0) return 2;
    if (ReadFile(file) != "old") return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "failed step " << status;
}

TEST(OutputFile, KnowsTheFileItWrites) {
  TempDir dir("output");
  WriteFile(dir / "real.txt", "x");
  WriteFile(dir / "other.txt", "y");
  ASSERT_EQ(::symlink("real.txt", (dir / "link").c_str()), 0);
  struct stat real, other;
  ASSERT_EQ(::stat((dir / "real.txt").c_str(), &real), 0);
  ASSERT_EQ(::stat((dir / "other.txt").c_str(), &other), 0);
  auto out = OutputFile::Open(dir / "link");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE((*out)->IsSameFile(real));
  EXPECT_FALSE((*out)->IsSameFile(other));
  auto fresh = OutputFile::Open(dir / "new.txt");
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE((*fresh)->IsSameFile(real));
}

}  // namespace
}  // namespace rerizad
