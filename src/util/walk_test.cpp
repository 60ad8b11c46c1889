#include "util/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/test_support.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;
using test_support::RunUnprivileged;
using test_support::TempDir;
using test_support::WriteFile;

// Each visit of a walk as "path kind", the path less the folder `base`, and
// " ! fault" after a visit with a fault.
class Visits {
 public:
  explicit Visits(std::string base) : base_(std::move(base)) {}

  // A visit that records itself and returns what `answer` gives for the path.
  WalkFunc Recorder(const std::function<Error(const std::string& rel, const Error& err)>& answer) {
    return [this, answer](const std::string& path, const struct stat* st, const Error& err) {
      const std::string rel = path.rfind(base_, 0) == 0 ? path.substr(base_.size()) : path;
      std::string line = rel + " " + Kind(st);
      if (err) line += " ! " + ErrorText(err);
      lines.push_back(line);
      return answer(rel, err);
    };
  }

  std::vector<std::string> lines;

 private:
  static std::string Kind(const struct stat* st) {
    if (st == nullptr) return "none";
    if (S_ISDIR(st->st_mode)) return "dir";
    if (S_ISLNK(st->st_mode)) return "link";
    if (S_ISREG(st->st_mode)) return "file";
    return "other";
  }

  std::string base_;
};

// src/ with names whose byte order differs from a case-blind or numeric
// order, a nested folder, links to a folder and to a file, and a folder the
// walk is told to leave out.
void MakeTree(const TempDir& tmp) {
  fs::create_directories(tmp / "src/a/sub");
  fs::create_directories(tmp / "src/skip/deeper");
  for (const char* file :
       {"b.txt", "a/2.txt", "a/10.txt", "a/sub/x", "A.txt", "a.txt", "skip/deeper/hidden.txt"})
    WriteFile(tmp / "src/" + file, file);
  fs::create_directory_symlink("a", tmp / "src/dirlink");
  fs::create_symlink("b.txt", tmp / "src/filelink");
}

TEST(Walk, PreOrderInByteOrderWithoutFollowingLinks) {
  TempDir tmp("walk");
  MakeTree(tmp);
  Visits visits(tmp.path() + "/");
  Error err = Walk(tmp / "src", visits.Recorder([](const std::string& rel, const Error&) {
    return rel == "src/skip" ? SkipDir() : nullptr;
  }));
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(visits.lines, (std::vector<std::string>{
                              "src dir",
                              "src/A.txt file",
                              "src/a dir",
                              "src/a/10.txt file",
                              "src/a/2.txt file",
                              "src/a/sub dir",
                              "src/a/sub/x file",
                              "src/a.txt file",
                              "src/b.txt file",
                              "src/dirlink link",
                              "src/filelink link",
                              "src/skip dir",
                          }));
}

// In key order a folder sorts as its name with "/" after it: "a.txt" and
// "a-b" ('.' and '-' sort before '/') come before the folder "a", so every
// path comes in the byte order of its name below the root. The folder
// listing gives the same order.
TEST(Walk, InKeyOrderEveryPathComesInTheByteOrderOfItsName) {
  TempDir tmp("walk");
  MakeTree(tmp);
  WriteFile(tmp / "src/a-b", "x");
  WriteFile(tmp / "src/a0", "x");
  Visits visits(tmp.path() + "/src/");
  ASSERT_EQ(WalkInKeyOrder(tmp / "src", visits.Recorder([](const std::string&, const Error&) {
              return nullptr;
            })),
            nullptr);
  std::vector<std::string> files;
  for (const std::string& line : visits.lines)
    if (line.find(" file") != std::string::npos) files.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "a-b", "a.txt", "a/10.txt", "a/2.txt",
                                             "a/sub/x", "a0", "b.txt", "skip/deeper/hidden.txt"}));
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));

  std::vector<FolderEntry> entries;
  ASSERT_EQ(ListFolderInKeyOrder(tmp / "src", &entries), nullptr);
  std::vector<std::string> names;
  for (const FolderEntry& e : entries) names.push_back(e.KeyName());
  EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "a-b", "a.txt", "a/", "a0", "b.txt",
                                             "dirlink", "filelink", "skip/"}));
}

// The root is visited under its text as given; the paths below it are
// joined and cleaned. A link given as the root is followed.
TEST(Walk, RootAsGivenAndFollowedWhenALink) {
  TempDir tmp("walk");
  fs::create_directory(tmp / "real");
  WriteFile(tmp / "real/f.txt", "F");
  fs::create_directory_symlink("real", tmp / "rootlink");
  Visits visits(tmp.path() + "/");
  auto all = [](const std::string&, const Error&) -> Error { return nullptr; };
  ASSERT_EQ(Walk(tmp / "rootlink/", visits.Recorder(all)), nullptr);
  ASSERT_EQ(Walk(tmp / "real/./", visits.Recorder(all)), nullptr);
  EXPECT_EQ(visits.lines, (std::vector<std::string>{
                              "rootlink/ dir",
                              "rootlink/f.txt file",
                              "real/./ dir",
                              "real/f.txt file",
                          }));
}

TEST(Walk, AnErrorFromAVisitStopsTheWalk) {
  TempDir tmp("walk");
  MakeTree(tmp);
  Visits visits(tmp.path() + "/");
  const Error stop = NewError("stop here");
  Error err = Walk(tmp / "src", visits.Recorder([&](const std::string& rel, const Error&) {
    return rel == "src/a/2.txt" ? stop : nullptr;
  }));
  EXPECT_EQ(err, stop);
  EXPECT_EQ(visits.lines.back(), "src/a/2.txt file");
  EXPECT_EQ(visits.lines.size(), 5u);
}

TEST(Walk, MissingRootIsOneVisitWithItsFault) {
  TempDir tmp("walk");
  Visits visits(tmp.path() + "/");
  Error err = Walk(tmp / "nothing",
                   visits.Recorder([](const std::string&, const Error& fault) { return fault; }));
  const std::string fault = "stat " + (tmp / "nothing") + ": No such file or directory";
  EXPECT_EQ(ErrorText(err), fault);
  EXPECT_EQ(visits.lines, std::vector<std::string>{"nothing none ! " + fault});
}

// A folder that cannot be listed is visited again with the fault; a visit
// that lets it pass goes on with the next entry, one that returns it stops
// the walk. As root the walks run in a child without root's rights (uid
// 65534), since root lists any folder.
TEST(Walk, UnreadableFolderIsReported) {
  TempDir tmp("walk");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  fs::create_directories(tmp / "src/locked");
  WriteFile(tmp / "src/a.txt", "a");
  WriteFile(tmp / "src/locked/f", "f");
  WriteFile(tmp / "src/z.txt", "z");
  ASSERT_EQ(::chmod((tmp / "src/locked").c_str(), 0), 0);
  const std::string fault = "open " + (tmp / "src/locked") + ": Permission denied";
  const std::vector<std::string> passed = {
      "src dir", "src/a.txt file", "src/locked dir", "src/locked dir ! " + fault, "src/z.txt file",
  };
  const std::vector<std::string> stopped(passed.begin(), passed.end() - 1);

  // Exit status: 0 when both walks went as expected, else the failed one's number.
  const int status = RunUnprivileged([&]() -> int {
    Visits pass(tmp.path() + "/");
    auto let_pass = [](const std::string&, const Error&) -> Error { return nullptr; };
    if (Walk(tmp / "src", pass.Recorder(let_pass)) != nullptr || pass.lines != passed) return 1;
    Visits stop(tmp.path() + "/");
    auto give_back = [](const std::string&, const Error& err) { return err; };
    if (ErrorText(Walk(tmp / "src", stop.Recorder(give_back))) != fault) return 2;
    if (stop.lines != stopped) return 3;
    return 0;
  });
  ::chmod((tmp / "src/locked").c_str(), 0755);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace rerizad
