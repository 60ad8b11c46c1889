#include "util/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// A file system of its own, mounted on a folder for as long as the object
// lives (root only); mounted() is false where mounting is not permitted.
class ScopedMount {
 public:
  ScopedMount(const std::string& type, const std::string& options, const std::string& where)
      : where_(where) {
    fs::create_directory(where);
    const std::string cmd = "mount -t " + type + (options.empty() ? "" : " -o " + options) + " " +
                            type + " " + where + " 2>/dev/null";
    mounted_ = ::geteuid() == 0 && std::system(cmd.c_str()) == 0;
  }
  ~ScopedMount() {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount " + where_).c_str()), 0) << "umount " << where_;
    }
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// The bytes free on the file system of `path`.
uint64_t FreeBytes(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// An in-place rewrite on a nearly full disk: new bytes that do not fit leave
// the file as it was (length and bytes), and the error names the file and the
// cause; new bytes that fit, in the old file's blocks or in the free room,
// are written. The folder is read-only, so the steps run as uid 65534.
TEST(OutputFile, InPlaceRewriteThatDoesNotFitLeavesTheFileAsItWas) {
  TempDir dir("output");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string disk = dir / "disk";
  ScopedMount mount("tmpfs", "size=2m,mode=0755", disk);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string staging = dir / "staging";
  fs::create_directory(staging);
  ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
  const std::string folder = disk + "/ro";
  fs::create_directory(folder);
  const std::string file = folder + "/f.bin";
  std::string old_content(1 << 20, '\0');
  for (size_t i = 0; i < old_content.size(); ++i) old_content[i] = static_cast<char>('a' + i % 26);
  WriteFile(file, old_content);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  // Fill the disk but for 256 KiB.
  const uint64_t free_before_fill = FreeBytes(disk);
  ASSERT_GT(free_before_fill, uint64_t{256} << 10);
  WriteFile(disk + "/filler", std::string(free_before_fill - (uint64_t{256} << 10), 'f'));
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const ino_t before = InodeOf(file);

  struct Case {
    const char* name;
    size_t size;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"three times the old size", size_t{3} << 20, false},
      {"past the old size by more than the free room", (size_t{1} << 20) + (size_t{300} << 10),
       false},
      {"past the old size, within the free room", (size_t{1} << 20) + (size_t{100} << 10), true},
      {"shorter than the old bytes", size_t{512} << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    WriteFile(file, old_content);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const uint64_t free_before = FreeBytes(disk);
    const std::string content(c.size, 'N');
    const std::string refusal = "write " + file + ": No space left on device (the new " +
                                std::to_string(c.size) +
                                " bytes do not fit; the file is left as it was)";
    int status = RunUnprivileged([&]() -> int {
      if (::setenv("TMPDIR", staging.c_str(), 1) != 0) return 99;
      OutputFile::Kind kind;
      Error err = WriteThrough(file, content, &kind);
      if (kind != OutputFile::Kind::kInPlace) return 1;
      if (c.fits) return err == nullptr ? 0 : 2;
      if (err == nullptr) return 3;
      if (ErrorText(err) != refusal) return 4;
      return 0;
    });
    EXPECT_EQ(status, 0) << "failed step " << status;
    if (c.fits) {
      EXPECT_TRUE(ReadFile(file) == content) << "the new bytes were not written whole";
    } else {
      EXPECT_TRUE(ReadFile(file) == old_content) << "the file changed";
      // No room stays taken by a reservation that failed.
      EXPECT_EQ(FreeBytes(disk), free_before);
    }
    EXPECT_EQ(InodeOf(file), before);
    EXPECT_TRUE(Names(staging).empty());
  }
  EXPECT_EQ(Names(folder), std::vector<std::string>{"f.bin"});
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
}

// A file system that reserves no room (ramfs) and tells no size is not
// refused for it: the rewrite goes on as before.
TEST(OutputFile, InPlaceRewriteWhereNoRoomCanBeReserved) {
  TempDir dir("output");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string disk = dir / "disk";
  ScopedMount mount("ramfs", "mode=0755", disk);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a ramfs needs root";
  const std::string staging = dir / "staging";
  fs::create_directory(staging);
  ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
  const std::string folder = disk + "/ro";
  fs::create_directory(folder);
  const std::string file = folder + "/f.bin";
  WriteFile(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::string content(size_t{3} << 20, 'N');
  int status = RunUnprivileged([&]() -> int {
    if (::setenv("TMPDIR", staging.c_str(), 1) != 0) return 99;
    OutputFile::Kind kind;
    if (WriteThrough(file, content, &kind) != nullptr) return 1;
    return kind == OutputFile::Kind::kInPlace ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "failed step " << status;
  EXPECT_TRUE(ReadFile(file) == content);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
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
