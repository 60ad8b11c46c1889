// The copy engines on temporary folders: the local walk and the checks that
// the other engines make before any request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "log/logger.h"
#include "util/atomic_file.h"
#include "util/path.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with its content at the end. The path is made canonical because the
// expected messages contain absolute paths, which would differ if the system's temporary folder
// were reached through a link. If mkdtemp fails the path stays empty, and the destructor then
// removes nothing.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rerizad-copy-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = fs::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins plain text and cleans nothing. Tests rely on this: tmp / "dir/../a.txt" keeps its dot
  // segments, and tmp / "" ends in a slash.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a block with the working directory changed, restoring it afterwards.
class ChangeDir {
 public:
  // The old folder is saved before the change, since members are initialised before the body runs.
  // Declare this after the TempDir it enters: it is then destroyed first, and the process has left
  // the folder before it is removed.
  explicit ChangeDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ChangeDir() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// A file that cannot be opened reads as an empty string, so a test that cares about the difference
// has to check for existence as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is closed at the end of the statement, so the data is in the file before
  // the next line of a test runs.
  std::ofstream(path, std::ios::binary) << data;
}

// An audit logger on a file, with the messages (log headers removed) read back.
class Audit {
 public:
  explicit Audit(const TempDir& dir) : path_(dir / "audit.log") {
    // O_TRUNC gives each Audit an empty log. Loops that make a new Audit per case in the same
    // folder depend on it, or they would read the messages of earlier cases.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    logger_ = std::make_unique<Logger>(fd, false, true);
  }
  Logger* get() { return logger_.get(); }
  // "[LEVEL] - message" per line, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // The file is read while the logger is still open, so a message has to be in the file as soon
    // as the logging call returns.
    std::istringstream in(ReadFile(path_));
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" - [");
      // Skipping three characters drops " - " and keeps the bracket: "2017/03/01 14:05:09 - [INFO]
      // - x" becomes "[INFO] - x". The first match is used, so the same characters inside a
      // message do no harm. A line without a header is kept whole and shows up in the comparison.
      out.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
  }

 private:
  std::string path_;
  std::unique_ptr<Logger> logger_;
};

// Passes every name and remembers the order in which they were asked about.
class RecordingFilter : public FilterFunc {
 public:
  bool IsFiltered(const std::string& name) const override {
    asked.push_back(name);
    return false;
  }
  const std::string& Prefix() const override { return prefix_; }
  // Mutable because IsFiltered is const in the interface but has to record its calls.
  mutable std::vector<std::string> asked;

 private:
  std::string prefix_;
};

std::unique_ptr<Filter> MakeFilter(const std::string& prefix, std::vector<std::string> include,
                                   std::vector<std::string> exclude) {
  auto filter = NewFilterWithPrefix(prefix, include, exclude);
  EXPECT_TRUE(filter.ok()) << ErrorText(filter.error());
  return filter.ok() ? std::move(*filter) : nullptr;
}

// Lists a tree as sorted text, one entry per line: "sub/" for a folder, "f = F" for a file with
// its content, "l -> target" for a link. Two trees can then be compared with one EXPECT_EQ.
std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = entry.path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them and would report a link to a folder
    // as a folder. What is neither link nor folder is opened and read, which would block on a
    // named pipe, so the pipe test lists only the copy.
    if (entry.is_symlink())
      rel += " -> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      rel += "/";
    else
      rel += " = " + ReadFile(entry.path().string());
    out.push_back(rel);
  }
  // The iterator promises no order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalCopy, SingleFileCopiesBytesAndAudits) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  WriteFile(tmp / "a.txt", std::string(200000, 'x') + "end");
  Audit audit(tmp);
  RecordingFilter filter;
  ASSERT_EQ(Helpers::LocalCopy("a.txt", "b.txt", false, filter, audit.get()), nullptr);
  EXPECT_TRUE(filter.asked.empty());  // a single file is not filtered
  EXPECT_EQ(ReadFile(tmp / "b.txt"), ReadFile(tmp / "a.txt"));
  // For a single file the message shows the source as an absolute path but the destination as it
  // was typed.
  EXPECT_EQ(audit.Lines(),
            std::vector<std::string>{"[INFO] - copy(" + (tmp / "a.txt") + ", b.txt): OK!"});
  // Nothing but the two files and the audit log: no temporary file left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3);
}

TEST(LocalCopy, RefusalsBeforeAnyCopy) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  WriteFile(tmp / "a.txt", "A");
  WriteFile(tmp / "dir/f", "F");
  struct Case {
    std::string src, dst;
    bool recursive;
    std::string error;
  };
  // Identity is decided on the place a path names, not its spelling: "./a.txt" and "dir/../a.txt"
  // both meet a.txt. That message quotes both paths as typed, while a failed open names the source
  // by its absolute path. In the last row dir/sub does not exist, and the copy makes only the last
  // folder of the destination, so mkdir fails.
  const std::vector<Case> cases = {
      {"a.txt", "./a.txt", false, "a.txt and ./a.txt are identical (not copied)."},
      {"a.txt", tmp / "dir/../a.txt", false,
       "a.txt and " + (tmp / "dir/../a.txt") + " are identical (not copied)."},
      {"dir", "dir/", true, "dir and dir/ are identical (not copied)."},
      {"dir", "out", false, "dir is a directory (not copied). Please using --recursive option."},
      {"./dir/", "out", false,
       "./dir/ is a directory (not copied). Please using --recursive option."},
      {"missing", "out", false, "open " + (tmp / "missing") + ": No such file or directory"},
      {"a.txt", "nodir/out", false, "open nodir/out: No such file or directory"},
      {"a.txt", "dir", false, "open dir: Is a directory"},
      {"dir", "dir/sub/deeper", true,
       "mkdir " + (tmp / "dir/sub/deeper") + ": No such file or directory"},
  };
  // The rows share one folder, which works because no row may change anything; the checks after
  // the loop confirm it. A refusal is returned to the caller and leaves no line in the audit log.
  for (const Case& c : cases) {
    Audit audit(tmp);
    auto filter = MakeFilter("", {}, {});
    Error err = Helpers::LocalCopy(c.src, c.dst, c.recursive, *filter, audit.get());
    EXPECT_EQ(ErrorText(err), c.error) << c.src << " -> " << c.dst;
    EXPECT_TRUE(audit.Lines().empty()) << c.src << " -> " << c.dst;
  }
  EXPECT_EQ(ReadFile(tmp / "a.txt"), "A");
  EXPECT_FALSE(fs::exists(tmp / "out"));
  EXPECT_EQ(TreeOf(tmp / "dir"), std::vector<std::string>{"f = F"});
}

TEST(LocalCopy, ExistingDestinationFolderStopsRecursiveCopy) {
  TempDir tmp;
  WriteFile(tmp / "src/f", "F");
  fs::create_directory(tmp / "out");
  Audit audit(tmp);
  auto filter = MakeFilter("", {}, {});
  // A recursive copy makes its destination folder itself and treats an existing one as an error.
  // It does not merge into it, so the folder must still be empty afterwards.
  Error err = Helpers::LocalCopy(tmp / "src", tmp / "out", true, *filter, audit.get());
  EXPECT_EQ(ErrorText(err), "mkdir " + (tmp / "out") + ": File exists");
  EXPECT_TRUE(fs::is_empty(tmp / "out"));
}

TEST(LocalCopy, DestinationInsideTheSourceIsLeftOutOfTheWalk) {
  struct Case {
    const char* what;
    std::string dst;  // as typed, relative to the temporary folder
    std::string out;  // the folder it names there
  };
  // For "link/out" the two columns differ because link points to dir, so the copy really lands in
  // dir/out. A comparison of the typed paths alone would not notice that it lies inside the
  // source.
  const std::vector<Case> cases = {
      {"directly below", "dir/out", "dir/out"},
      {"deeper, in a folder that is copied too", "dir/a/out", "dir/a/out"},
      {"through a link to the source", "link/out", "dir/out"},
      {"spelled with dot segments", "./dir/sub/../out", "dir/out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ChangeDir cd(tmp.path());
    WriteFile(tmp / "dir/f1", "1");
    WriteFile(tmp / "dir/sub/f2", "2");
    WriteFile(tmp / "dir/a/f3", "3");
    fs::create_directory_symlink("dir", tmp / "link");
    // Taken before the copy, because afterwards dir also contains the destination.
    const std::vector<std::string> source_tree = TreeOf(tmp / "dir");
    Audit audit(tmp);
    auto filter = MakeFilter("", {}, {});

    ASSERT_EQ(Helpers::LocalCopy("dir", c.dst, true, *filter, audit.get()), nullptr);

    // Each source file copied once; the copy holds no copy of itself.
    EXPECT_EQ(TreeOf(tmp / c.out), source_tree);
    std::vector<std::string> lines = audit.Lines();
    // Sorted so that this test does not depend on the order of the walk, which has a test of its
    // own.
    std::sort(lines.begin(), lines.end());
    // CleanPath works on the text alone: "./dir/sub/../out" becomes "dir/out", but "link/out"
    // stays as it is. The messages therefore name the link and not the folder behind it.
    const std::string out = (tmp / "") + CleanPath(c.dst);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[INFO] - copy(" + (tmp / "dir/a/f3") + ", " + out + "/a/f3): OK!",
                         "[INFO] - copy(" + (tmp / "dir/f1") + ", " + out + "/f1): OK!",
                         "[INFO] - copy(" + (tmp / "dir/sub/f2") + ", " + out + "/sub/f2): OK!",
                     }));
  }
}

TEST(LocalCopy, WalkIsPreOrderInByteOrder) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  // The names are chosen to separate byte order from other orders. "A.txt" comes before "a"
  // because capitals have lower byte values, and "10.txt" before "2.txt" because 1 sorts before 2
  // as a character.
  WriteFile(tmp / "src/b.txt", "b");
  WriteFile(tmp / "src/a/2.txt", "2");
  WriteFile(tmp / "src/a/10.txt", "10");
  WriteFile(tmp / "src/A.txt", "A");
  WriteFile(tmp / "src/a.txt", "a");
  fs::create_directory(tmp / "src/a/empty");
  RecordingFilter filter;
  Audit audit(tmp);
  ASSERT_EQ(Helpers::LocalCopy("./src", "out", true, filter, audit.get()), nullptr);

  // Each walked entry once, by its name relative to the source (the root
  // itself is not asked about).
  const std::string abs = tmp / "src";
  // Folder "a" and all below it come before "a.txt". Sorting whole paths would put "a.txt" before
  // "a/10.txt", since a dot is lower than a slash, so the order has to be made among the entries
  // of one folder at a time.
  EXPECT_EQ(filter.asked, (std::vector<std::string>{
                              "A.txt",
                              "a",
                              "a/10.txt",
                              "a/2.txt",
                              "a/empty",
                              "a.txt",
                              "b.txt",
                          }));
  const std::string out = tmp / "out";
  // Only files are logged: "a" and "a/empty" were asked about above but have no line here. In a
  // recursive copy the destination is absolute too, and the "./" of the typed source is gone.
  EXPECT_EQ(audit.Lines(), (std::vector<std::string>{
                               "[INFO] - copy(" + abs + "/A.txt, " + out + "/A.txt): OK!",
                               "[INFO] - copy(" + abs + "/a/10.txt, " + out + "/a/10.txt): OK!",
                               "[INFO] - copy(" + abs + "/a/2.txt, " + out + "/a/2.txt): OK!",
                               "[INFO] - copy(" + abs + "/a.txt, " + out + "/a.txt): OK!",
                               "[INFO] - copy(" + abs + "/b.txt, " + out + "/b.txt): OK!",
                           }));
  EXPECT_EQ(TreeOf(out), TreeOf(tmp / "src"));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The umask in force is taken into account, so the test holds under any setting: with 027 the
  // folder is expected to have 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
}

TEST(LocalCopy, LinksAreRecreatedNotFollowed) {
  TempDir tmp;
  WriteFile(tmp / "src/f.txt", "F");
  WriteFile(tmp / "elsewhere/secret", "S");
  // The target is relative to the folder of the link. As out lies beside src, the copied text
  // reaches the same place, but secret must not turn up as a file below out.
  fs::create_directory_symlink("../elsewhere", tmp / "src/dirlink");
  fs::create_symlink("f.txt", tmp / "src/flink");
  fs::create_symlink("nowhere", tmp / "src/dangling");
  fs::create_symlink(tmp / "src/f.txt", tmp / "src/abslink");
  Audit audit(tmp);
  auto filter = MakeFilter("", {}, {});
  ASSERT_EQ(Helpers::LocalCopy(tmp / "src", tmp / "out", true, *filter, audit.get()), nullptr);
  // Link texts are copied as they stand. A dangling link is no error, and the absolute link in the
  // copy still points to the file in the source.
  EXPECT_EQ(TreeOf(tmp / "out"), (std::vector<std::string>{
                                     "abslink -> " + (tmp / "src/f.txt"),
                                     "dangling -> nowhere",
                                     "dirlink -> ../elsewhere",
                                     "f.txt = F",
                                     "flink -> f.txt",
                                 }));
  EXPECT_EQ(audit.Lines().size(), 1u);  // only f.txt is a file copy
}

TEST(LocalCopy, TopLevelLinks) {
  TempDir tmp;
  WriteFile(tmp / "real/f.txt", "F");
  fs::create_directory_symlink("real", tmp / "dirlink");
  fs::create_symlink("real/f.txt", tmp / "filelink");
  auto filter = MakeFilter("", {}, {});
  Audit audit(tmp);
  // A link to a file is copied as the file's bytes.
  ASSERT_EQ(Helpers::LocalCopy(tmp / "filelink", tmp / "copy.txt", false, *filter, audit.get()),
            nullptr);
  EXPECT_FALSE(fs::is_symlink(tmp / "copy.txt"));
  EXPECT_EQ(ReadFile(tmp / "copy.txt"), "F");
  // A link to a folder is followed: the walk copies the folder it points to
  // into a real destination folder.
  ASSERT_EQ(Helpers::LocalCopy(tmp / "dirlink", tmp / "out", true, *filter, audit.get()), nullptr);
  EXPECT_FALSE(fs::is_symlink(tmp / "out"));
  EXPECT_EQ(TreeOf(tmp / "out"), (std::vector<std::string>{"f.txt = F"}));
  // The logged source keeps the link's name, dirlink/f.txt, although the bytes come from
  // real/f.txt.
  EXPECT_EQ(audit.Lines().back(),
            "[INFO] - copy(" + (tmp / "dirlink/f.txt") + ", " + (tmp / "out/f.txt") + "): OK!");
}

TEST(LocalCopy, FilterSeesNamesRelativeToTheSource) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  WriteFile(tmp / "dir/keep.txt", "k");
  WriteFile(tmp / "dir/secret.txt", "s");
  WriteFile(tmp / "dir/secretdir/inner.txt", "i");
  WriteFile(tmp / "dir/skip/x.txt", "x");
  WriteFile(tmp / "dir/sub/y.txt", "y");
  // The whole source tree, expected where the exclude pattern matches none of the names.
  const std::vector<std::string> all = {
      "keep.txt = k", "secret.txt = s", "secretdir/", "secretdir/inner.txt = i",
      "skip/",        "skip/x.txt = x", "sub/",       "sub/y.txt = y"};
  struct Case {
    const char* what;
    std::string prefix;
    std::vector<std::string> exclude;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"prefix of a subfolder", "sub/", {}, {"sub/", "sub/y.txt = y"}},
      {"the same without the slash", "sub", {}, {"sub/", "sub/y.txt = y"}},
      // Neither the source's own name nor an absolute path begins a name.
      {"prefix naming the source", "dir/", {}, {}},
      {"absolute prefix below the source", tmp / "dir/sub", {}, {}},
      {"absolute prefix of the source", tmp / "dir", {}, {}},
      {"exclude on the absolute path", "", {"^/.*/secret"}, all},
      // A left-out folder is made for what passes below it, and only then.
      {"exclude on the relative name",
       "",
       {"^skip$", "^secret"},
       {"keep.txt = k", "skip/", "skip/x.txt = x", "sub/", "sub/y.txt = y"}},
      {"a left-out folder with nothing below it passing",
       "",
       {"^skip"},
       {"keep.txt = k", "secret.txt = s", "secretdir/", "secretdir/inner.txt = i", "sub/",
        "sub/y.txt = y"}},
  };
  for (const Case& c : cases) {
    // An existing destination folder would make the copy fail, so each row starts without one.
    fs::remove_all(tmp / "out");
    Audit audit(tmp);
    auto filter = MakeFilter(c.prefix, {}, c.exclude);
    EXPECT_EQ(Helpers::LocalCopy("dir", "out", true, *filter, audit.get()), nullptr) << c.what;
    // The destination folder is made even if nothing passes the filter, as in the row with prefix
    // "dir/". It must exist before TreeOf walks it.
    ASSERT_TRUE(fs::is_directory(tmp / "out")) << c.what;
    EXPECT_EQ(TreeOf(tmp / "out"), c.tree) << c.what;
  }
}

TEST(LocalCopy, NamedPipeInTreeIsSkipped) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a");
  ASSERT_EQ(::mkfifo((tmp / "src/pipe").c_str(), 0644), 0);
  WriteFile(tmp / "src/z.txt", "z");
  Audit audit(tmp);
  auto filter = MakeFilter("", {}, {});
  // The copy runs on its own thread so that a block on the pipe turns into a failed test instead
  // of a hanging one.
  auto done = std::async(std::launch::async, [&] {
    return Helpers::LocalCopy(tmp / "src", tmp / "out", true, *filter, audit.get());
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opened as a file, the pipe waits for a writer; give it one so the test ends.
    int fd = ::open((tmp / "src/pipe").c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    FAIL() << "the copy blocked on the named pipe";
  }
  EXPECT_EQ(done.get(), nullptr);
  EXPECT_EQ(TreeOf(tmp / "out"), (std::vector<std::string>{"a.txt = a", "z.txt = z"}));
  const std::string src = tmp / "src", out = tmp / "out";
  // The skipped pipe is logged as an error, but the copy as a whole succeeds and goes on to z.txt,
  // the next name in order.
  EXPECT_EQ(audit.Lines(),
            (std::vector<std::string>{
                "[INFO] - copy(" + src + "/a.txt, " + out + "/a.txt): OK!",
                "[ERROR] - copy(" + src + "/pipe, " + out + "/pipe): not a regular file (skipped)",
                "[INFO] - copy(" + src + "/z.txt, " + out + "/z.txt): OK!",
            }));
}

TEST(LocalCopy, FailedCopyLeavesNoPartialFile) {
  TempDir tmp;
  WriteFile(tmp / "old.txt", "previous content");
  Audit audit(tmp);
  auto filter = MakeFilter("", {}, {});
  // /proc/self/mem opens as a regular file, but reading from its start fails.
  const std::string bad = "/proc/self/mem";
  // The first run has a file to lose, the second has none. A failed copy must keep the old bytes
  // in one case and create nothing in the other.
  Error err = Helpers::LocalCopy(bad, tmp / "old.txt", false, *filter, audit.get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ReadFile(tmp / "old.txt"), "previous content");
  err = Helpers::LocalCopy(bad, tmp / "new.txt", false, *filter, audit.get());
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(fs::exists(tmp / "new.txt"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Listing the whole folder also catches a temporary file under an unexpected name.
  EXPECT_EQ(names, (std::vector<std::string>{"audit.log", "old.txt"}));
  std::vector<std::string> lines = audit.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A copy that fails while reading is logged, unlike the refusals made beforehand. err holds the
  // second error here, so the comparison also needs the text to be the same for both destinations.
  EXPECT_EQ(lines[0], "[ERROR] - copy(" + bad + ", " + (tmp / "old.txt") + "): " + ErrorText(err));
  EXPECT_EQ(lines[1], "[ERROR] - copy(" + bad + ", " + (tmp / "new.txt") + "): " + ErrorText(err));
}

// The checks the storage engines make before they send anything: these run
// without a client.
TEST(StorageEngines, RefusalsBeforeAnyRequest) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  WriteFile(tmp / "dir/f", "F");
  auto filter = MakeFilter("", {}, {});
  Audit audit(tmp);
  const std::string root = tmp / "out";
  struct Case {
    const char* what;
    std::function<Error()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key climbing out of the root",
       [&] {
         return Helpers::Vuro2localCopy(nullptr, "b", "../x", "out", "../x", *filter, audit.get());
       },
       "refusing key \"../x\": its target is outside " + root},
      {"key climbing out after a folder",
       [&] {
         return Helpers::Vuro2localCopy(nullptr, "b", "a/../../x", "out", "a/../../x", *filter,
                                        audit.get());
       },
       "refusing key \"a/../../x\": its target is outside " + root},
      {"key climbing to a sibling with the root's name as prefix",
       [&] {
         // The target is out2/x beside out. Its path begins with the characters of the root's
         // path, so a plain prefix comparison would accept it; the check has to respect the end of
         // the folder name.
         return Helpers::Vuro2localCopy(nullptr, "b", "../out2/x", "out", "../out2/x", *filter,
                                        audit.get());
       },
       "refusing key \"../out2/x\": its target is outside " + root},
      {"key quoted with its quotes, backslashes and control bytes escaped",
       [&] {
         // In the message the quote and the backslash each get a backslash, the newline becomes
         // \n, and the bytes 01 and 7f become \x01 and \x7f, so the key stays on one line.
         return Helpers::Vuro2localCopy(nullptr, "b", "../\"q\\\n\x01\x7f", "out",
                                        "../\"q\\\n\x01\x7f", *filter, audit.get());
       },
       "refusing key \"../\\\"q\\\\\\n\\x01\\x7f\": its target is outside " + root},
      {"upload of a folder without recursive",
       [&] {
         return Helpers::Local2vuroCopy(nullptr, "dir", "", "b", "", false, *filter, audit.get());
       },
       (tmp / "dir") + " is a directory (not copied). Please using --recursive option."},
      {"upload of a folder to an object",
       [&] {
         // The recursive flag is set, so the refusal comes from the destination: key "k" names one
         // object, and a folder cannot become that. The typed "./dir/" appears cleaned and
         // absolute.
         return Helpers::Local2vuroCopy(nullptr, "./dir/", "", "b", "k", true, *filter,
                                        audit.get());
       },
       (tmp / "dir") + " is a directory and vuro://b/k is an object (not copied)."},
      {"bucket to object",
       [&] { return Helpers::Vuro2vuroCopy(nullptr, "b", "", "c", "n", *filter, audit.get()); },
       "vuro://b is a bucket and vuro://c/n is an object (not copied)."},
  };
  // The lambdas run here, with a null client. A row can only pass if its check comes before any
  // use of the client.
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.run()), c.error) << c.what;
  // Neither the root nor the places the keys pointed to may have been created.
  EXPECT_FALSE(fs::exists(tmp / "out"));
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_FALSE(fs::exists(tmp / "out2"));
  EXPECT_TRUE(audit.Lines().empty());
}

TEST(DestinationName, FolderKeysTakeTheLastElement) {
  struct Case {
    const char* dstkey;
    const char* name;
    const char* key;
    // Used only when dstkey is empty. Rows that leave it out pass an empty string.
    const char* bare = "";
  };
  // A key ending in a slash is a folder and gets the last element of the name: "dir/" with
  // "x/y.txt" gives "dir/y.txt". The slash of a folder name is kept, so "photos/" gives
  // "a/b/photos/". A name without an element, "/" or "", adds nothing. Any other key that is not
  // empty is used as it stands, and "other" shows that bare is then ignored.
  const Case cases[] = {
      {"", "f.txt", ""},
      // No destination: the name the caller keeps (a base name, a whole key).
      {"", "/w/f.txt", "f.txt", "f.txt"},
      {"", "a/b/c.txt", "a/b/c.txt", "a/b/c.txt"},
      {"k", "/w/f.txt", "k", "f.txt"},
      {"dir/", "/w/f.txt", "dir/f.txt", "other"},
      {"dir/sub", "x/y.txt", "dir/sub"},
      {"dir/", "/w/d/f.txt", "dir/f.txt"},
      {"dir/", "f.txt", "dir/f.txt"},
      {"dir/", "x/y.txt", "dir/y.txt"},
      {"a/b/", "photos/", "a/b/photos/"},
      {"/", "x/y", "/y"},
      {"dir/", "/", "dir/"},
      {"dir/", "", "dir/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Helpers::DestinationName(c.dstkey, c.name, c.bare), c.key)
        << "DestinationName(\"" << c.dstkey << "\", \"" << c.name << "\", \"" << c.bare << "\")";
}

}  // namespace
}  // namespace rerizad
