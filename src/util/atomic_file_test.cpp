/*
 * Checks on real files, each test in a folder of its own, that a destination changes only when a
 * write is complete and that no temporary file stays behind. Some tests take AtomicFile through
 * its steps by hand: Create, Write, then Commit or a drop. Others call WriteFileAtomic, which runs
 * the same steps after following symbolic links. Several end by comparing the folder's whole
 * listing, because a leftover temporary file has a partly random name that could not be looked up
 * directly.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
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
  // Kept outside the block: the AtomicFile holds its own copy of the name, which goes with it when
  // the block ends and its destructor removes the file.
  std::string temp;
  {
    auto file = AtomicFile::Create(dest);
    ASSERT_TRUE(file.ok()) << ErrorText(file.error());
    temp = (*file)->temp_path();
    // Both must share a folder, since rename cannot move a file from one file system to another.
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(dest).parent_path());
    EXPECT_TRUE(fs::exists(temp));
    ASSERT_EQ((*file)->Write("new", 3), nullptr);
    // The bytes went to the temporary file, so the destination still reads as before even while
    // the new one is being written.
    EXPECT_EQ(ReadFile(dest), "old");
  }
  EXPECT_EQ(ReadFile(dest), "old");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicFile, CommitReplaces) {
  TempDir dir("atomic");
  const std::string dest = dir.Join("data.json");
  // The old content is longer than the new, so a destination written over in place without being
  // cut would show a leftover tail.
  WriteFile(dest, "a much longer old content");
  auto file = AtomicFile::Create(dest, /*durable=*/true);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ((*file)->Write("new", 3), nullptr);
  // A second Write goes on where the first one ended: "new" and "er" make "newer".
  ASSERT_EQ((*file)->Write("er", 2), nullptr);
  ASSERT_EQ((*file)->Commit(), nullptr);
  const std::string temp = (*file)->temp_path();
  // Runs the destructor after a Commit. It must see that the file is committed and skip the
  // removal; the destination is read only after this.
  file.value().reset();
  EXPECT_EQ(ReadFile(dest), "newer");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.json"});
}

// A name of up to the file system's limit is written through a temporary
// file whose name is cut short to fit; the temporary name keeps the form
// ".<name>.rerizad-XXXXXX" that tells our temporary files.
TEST(AtomicFile, NamesUpToTheLimitGetAShortenedTemporaryName) {
  TempDir dir("atomic");
  const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  // Keeps max - 16 below at one or more, so that no name is empty and the unsigned subtraction
  // cannot wrap.
  ASSERT_GT(name_max, 16);
  const size_t max = static_cast<size_t>(name_max);
  std::string accented;  // two-byte characters, cut in the middle by a plain cut
  while (accented.size() + 2 <= max) accented += "\xc3\xa9";
  // The template adds 16 bytes: the leading dot and the 15 of ".rerizad-XXXXXX". With a limit of
  // 255, the 239 a's just fit, while the 240 b's are one too many and lose one. The accented name
  // has 254 bytes; a cut at 239 would split a character, so it moves back to 238.
  const std::vector<std::string> names = {std::string(max - 16, 'a'), std::string(max - 15, 'b'),
                                          std::string(250, 'c'), std::string(max, 'd'), accented};
  // The six X's are a template that mkostemp fills in, so the pattern takes letters or digits in
  // their place.
  const std::regex temp_form(R"(\..+\.rerizad-[A-Za-z0-9]{6})");
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string dest = dir.Join(name);
    auto file = AtomicFile::Create(dest);
    ASSERT_TRUE(file.ok()) << ErrorText(file.error());
    const std::string temp = fs::path((*file)->temp_path()).filename().string();
    EXPECT_LE(temp.size(), max);
    EXPECT_TRUE(std::regex_match(temp, temp_form)) << temp;
    // Takes off the leading dot and the 15 bytes of the suffix, which leaves the part of the name
    // that was kept.
    const std::string prefix = temp.substr(1, temp.size() - 16);
    // A search by rfind from position 0 can match only at the very start, so this asks whether the
    // name begins with the prefix.
    EXPECT_EQ(0u, name.rfind(prefix, 0)) << "not a prefix of the name: " << temp;
    // A name that fits with its 16 added bytes must be kept whole. For a longer one this compares
    // the prefix with itself, and the checks around it do the work.
    EXPECT_EQ(name.size() + 16 <= max ? name : prefix, prefix);
    // The cut falls on a character's start: no broken UTF-8 sequence.
    EXPECT_NE(0x80, static_cast<unsigned char>(name[prefix.size() % name.size()]) & 0xC0);
    ASSERT_EQ((*file)->Write("bytes", 5), nullptr);
    // The rename goes to the full name; only the temporary name was shortened.
    ASSERT_EQ((*file)->Commit(), nullptr);
    EXPECT_EQ(ReadFile(dest), "bytes");
    EXPECT_FALSE(test_support::Exists(dir.Join(temp)));
  }
  // The names all differ, so there must be one file for each and nothing more.
  EXPECT_EQ(names.size(), Names(dir.path()).size());
}

// mkostemp makes its file with mode 0600, so both modes expected here come from the fchmod in
// Commit. A new file gets 0666 less the mask 027, which is 0640. A replaced file keeps 0604, which
// the mask would have turned into 0600 had it been applied.
TEST(AtomicFile, ModesOfNewAndReplacedFiles) {
  TempDir dir("atomic");
  {
    UmaskScope mask(027);
    EXPECT_EQ(CurrentUmask(), 027u);
    EXPECT_EQ(CurrentUmask(), 027u) << "reading the mask must not change it";
    EXPECT_EQ(WriteFileAtomic(dir.Join("new"), "x"), nullptr);
    WriteFile(dir.Join("kept"), "old");
    ASSERT_EQ(::chmod(dir.Join("kept").c_str(), 0604), 0);
    // Empty data still goes through Create and Commit, so the old content is replaced by an empty
    // file.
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
  // The error names the path that was asked for, not the temporary name that mkostemp failed on.
  EXPECT_NE(ErrorText(missing.error()).find(dir.Join("no/such/file")), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Join("no")));

  // A folder in the destination's place: the rename fails, nothing is left.
  ASSERT_TRUE(fs::create_directory(dir.Join("taken")));
  // Create and Write succeed here, as the temporary file lies beside the folder, not in it. Only
  // the rename in Commit fails, and the destructor then removes the temporary file.
  Error err = WriteFileAtomic(dir.Join("taken"), "x");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("rename"), std::string::npos) << ErrorText(err);
  EXPECT_TRUE(fs::is_directory(dir.Join("taken")));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

// What a folder tree holds: each name (relative to the root) with the text
// of a link ("-> text") or the content of a file.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be listed with that file's content. Folders get no entry of their own.
    if (entry.is_symlink())
      tree[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      tree[name] = ReadFile(entry.path().string());
  }
  return tree;
}

TEST(WriteFileAtomic, ThroughSymbolicLinks) {
  struct Case {
    const char* name;
    // Made in a fresh folder with the subfolders home/ and dots/: files
    // (name, content) and links (name, text); the write goes to home/c.json.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;
    std::string error;                         // a part of the error text; "" for success
    std::map<std::string, std::string> after;  // the whole tree afterwards
  };
  // Absolute link texts are written with "@" for the root of the tree.
  const Case cases[] = {
      {"a regular file", {{"home/c.json", "old"}}, {}, "", {{"home/c.json", "new"}}},
      {"a name not taken yet", {}, {}, "", {{"home/c.json", "new"}}},
      {"a link to a file in another folder",
       {{"dots/c.json", "old"}},
       {{"home/c.json", "@/dots/c.json"}},
       "",
       {{"home/c.json", "-> @/dots/c.json"}, {"dots/c.json", "new"}}},
      {"a relative link counts from the link's folder",
       {{"dots/c.json", "old"}},
       {{"home/c.json", "../dots/c.json"}},
       "",
       {{"home/c.json", "-> ../dots/c.json"}, {"dots/c.json", "new"}}},
      {"a chain of two links",
       {{"dots/real.json", "old"}},
       {{"home/c.json", "../dots/c.json"}, {"dots/c.json", "real.json"}},
       "",
       {{"home/c.json", "-> ../dots/c.json"},
        {"dots/c.json", "-> real.json"},
        {"dots/real.json", "new"}}},
      {"a dangling link is refused",
       {},
       {{"home/c.json", "../dots/gone.json"}},
       "dangling symbolic link",
       {{"home/c.json", "-> ../dots/gone.json"}}},
      {"a dangling link at the end of a chain is refused",
       {},
       {{"home/c.json", "../dots/c.json"}, {"dots/c.json", "gone.json"}},
       "dangling symbolic link",
       {{"home/c.json", "-> ../dots/c.json"}, {"dots/c.json", "-> gone.json"}}},
      {"a loop of links is refused",
       {},
       {{"home/c.json", "../dots/c.json"}, {"dots/c.json", "../home/c.json"}},
       "many levels of symbolic links",
       {{"home/c.json", "-> ../dots/c.json"}, {"dots/c.json", "-> ../home/c.json"}}},
      {"a link into /proc is refused",
       {},
       {{"home/c.json", "/proc/self/fd/1"}},
       "/proc",
       {{"home/c.json", "-> /proc/self/fd/1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("atomic-links");
    // Puts the case's own folder in place of a leading "@", as its path is known only once the
    // folder is made: "@/dots/c.json" becomes that path followed by "/dots/c.json". Other texts
    // pass through unchanged.
    const auto rooted = [&](std::string text) {
      if (!text.empty() && text[0] == '@') text = dir.path() + text.substr(1);
      return text;
    };
    ASSERT_TRUE(fs::create_directory(dir.Join("home")));
    ASSERT_TRUE(fs::create_directory(dir.Join("dots")));
    for (const auto& [name, content] : c.files) WriteFile(dir.Join(name), content);
    // symlink stores its text without looking at what it names, which is how the dangling and
    // looping cases can be set up.
    for (const auto& [name, text] : c.links)
      ASSERT_EQ(::symlink(rooted(text).c_str(), dir.Join(name).c_str()), 0) << name;

    Error err = WriteFileAtomic(dir.Join("home/c.json"), "new");
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_NE(ErrorText(err).find(c.error), std::string::npos) << ErrorText(err);
      // Whichever link of the chain is at fault, the error must name the path the caller gave.
      EXPECT_NE(ErrorText(err).find(dir.Join("home/c.json")), std::string::npos) << ErrorText(err);
    }
    // An expected link such as "-> @/dots/c.json" loses its first three characters, has its "@"
    // replaced and gets the arrow back. File contents and relative links are compared as they
    // stand.
    std::map<std::string, std::string> want;
    for (const auto& [name, value] : c.after)
      want[name] = value.rfind("-> @", 0) == 0 ? "-> " + rooted(value.substr(3)) : value;
    // Nothing else is left behind: no temporary file in either folder.
    EXPECT_EQ(Tree(dir.path()), want);
  }
}

}  // namespace
}  // namespace rerizad
