#include "doc/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_tree.h"

namespace rerizad::doc {
namespace {

namespace fs = std::filesystem;
using cli::Command;
using cli::Flag;
using cli::FlagKind;
using Words = std::vector<std::string>;

TEST(ShellQuote, GivesOneWordForAnyText) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"$HOME `x` \"y\" *", "'$HOME `x` \"y\" *'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

cli::Action NoAction() {
  return [](cli::Context&) -> Error { return nullptr; };
}

// A tree whose program and command names hold characters a shell treats
// specially in names and patterns.
cli::App Fixture() {
  cli::App app;
  app.name = "my-tool";
  app.usage = "completion fixture";
  app.version = "0.1";
  Command group{"store", {"st"}, "a group", {}, {}, {}};
  group.subcommands = {
      {"fetch",
       {"f"},
       "a command with flags",
       {
           Flag{FlagKind::String, {"output", "o"}, "where"},
           Flag{FlagKind::StringList, {"include"}, "names"},
           Flag{FlagKind::Bool, {"force"}, "replace"},
       },
       {},
       NoAction()},
      {"drop*", {}, "a name with a pattern character", {}, {}, NoAction()},
  };
  app.commands = {group, {"up-load", {}, "a leaf", {}, {}, NoAction()}};
  return app;
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "doc-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs `shell` over `driver` in `dir` with `words` as its arguments and
// returns the lines it prints.
Words RunLines(const std::string& shell, const std::string& dir, const std::string& driver,
               const Words& words) {
  std::string command = "cd " + ShellQuote(dir) + " && " + shell + " " + ShellQuote(driver);
  for (const std::string& word : words) command += " " + ShellQuote(word);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"<popen failed>"};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  Words lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (status != 0) lines.push_back("<exit status " + std::to_string(status) + ">");
  return lines;
}

// A folder with the completion script, a driver that completes the words
// it is given the way bash does (the function that `complete -p` names, over
// COMP_WORDS and COMP_CWORD), and a few files to complete.
class BashCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.path() + "/completion.bash", BashCompletion(Fixture()));
    WriteFile(dir_.path() + "/driver.bash",
              "source ./completion.bash || exit 9\n"
              "decl=$(complete -p my-tool) || exit 8\n"
              "fn=${decl#*-F }\n"
              "fn=${fn%% *}\n"
              "COMP_WORDS=(\"$@\")\n"
              "COMP_CWORD=$(($# - 1))\n"
              "\"$fn\"\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    WriteFile(dir_.path() + "/alpha.txt", "");
    WriteFile(dir_.path() + "/another.txt", "");
    fs::create_directory(dir_.path() + "/b dir");
  }

  Words Complete(const Words& words) {
    Words got = RunLines("bash --norc --noprofile", dir_.path(), "driver.bash", words);
    std::erase(got, "");  // an empty COMPREPLY prints one empty line
    return got;
  }

  TempDir dir_;
};

TEST_F(BashCompletionTest, CompletesCommandsFlagsAndFiles) {
  const Words files_a = {"alpha.txt", "another.txt"};
  const struct {
    Words words;  // the program's name first, the word being completed last
    Words want;
  } cases[] = {
      // Commands and aliases; the help command once its letter is typed.
      {{"my-tool", ""}, {"store", "st", "up-load"}},
      {{"my-tool", "s"}, {"store", "st"}},
      {{"my-tool", "h"}, {"help", "h"}},
      {{"my-tool", "st", ""}, {"fetch", "f", "drop*"}},
      {{"my-tool", "store", "d"}, {"drop*"}},
      {{"my-tool", "--help", "u"}, {"up-load"}},
      // The help command's topics are the commands of its level.
      {{"my-tool", "store", "help", "f"}, {"fetch", "f"}},
      // Flags of the command being typed, anywhere among its arguments.
      {{"my-tool", "store", "fetch", "-"},
       {"--output", "-o", "--include", "--force", "--help", "-h"}},
      {{"my-tool", "st", "f", "--o"}, {"--output"}},
      {{"my-tool", "st", "f", "a", "--f"}, {"--force"}},
      {{"my-tool", "st", "f", "--include", "x", "--f"}, {"--force"}},
      // A value that looks like a flag is still a value.
      {{"my-tool", "st", "f", "--include", "--f"}, {}},
      {{"my-tool", "st", "--"}, {"--help"}},
      {{"my-tool", "-"}, {"--help", "-h", "--version", "-v"}},
      // Files after a flag that takes a value, in either form, and for
      // arguments; none after "--" for what looks like a flag.
      {{"my-tool", "st", "f", "--output", "a"}, files_a},
      {{"my-tool", "st", "f", "-o", "b"}, {"b dir"}},
      {{"my-tool", "st", "f", "--output", "=", "a"}, files_a},
      {{"my-tool", "st", "f", "--force", "a"}, files_a},
      {{"my-tool", "up-load", "an"}, {"another.txt"}},
      {{"my-tool", "st", "f", "--", "--f"}, {}},
      // Nothing for unknown commands, switch values or storage URIs.
      {{"my-tool", "bogus", ""}, {}},
      {{"my-tool", "st", "bogus", "-"}, {}},
      {{"my-tool", "st", "f", "--force", "=", ""}, {}},
      {{"my-tool", "up-load", "vuro://b"}, {}},
      {{"my-tool", "up-load", "vuro", ":", "//b"}, {}},  // as readline splits it
      {{"my-tool", "st", "f", "-o", "vuro", ":", "//b"}, {}},
      {{"my-tool", "up-load", "vuro", ":", "//b/k", "an"}, {"another.txt"}},
  };
  for (const auto& c : cases) {
    Words got = Complete(c.words);
    Words want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    std::string line;
    for (const std::string& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(got, want) << line;
  }
}

TEST_F(BashCompletionTest, ValueAfterEqualsKeepsTheFlagWhenNotSplit) {
  // With "=" out of COMP_WORDBREAKS the whole "--output=al" is one word, and
  // each candidate must carry the flag in front.
  WriteFile(dir_.path() + "/driver.bash",
            "source ./completion.bash || exit 9\n"
            "COMP_WORDS=(my-tool st f --output=al)\n"
            "COMP_CWORD=3\n"
            "_my_tool\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  EXPECT_EQ(Complete({}), Words({"--output=alpha.txt"}));
}

TEST(ZshCompletion, OffersWhatTheWalkerFinds) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  TempDir dir;
  WriteFile(dir.path() + "/_my-tool", ZshCompletion(Fixture()));
  // compadd and _files stand in for the completion system's own: zsh
  // filters by the typed prefix itself, so every candidate is printed.
  WriteFile(
      dir.path() + "/driver.zsh",
      "compadd() { local a; for a in \"$@\"; do [[ $a == -- ]] || print -r -- \"$a\"; done }\n"
      "_files() { print -r -- '<files>' }\n"
      "compset() { print -r -- \"<compset $*>\" }\n"
      "words=(\"$@\")\n"
      "CURRENT=$#\n"
      "source ./_my-tool\n");
  const struct {
    Words words;
    Words want;
  } cases[] = {
      {{"my-tool", ""}, {"store", "st", "up-load"}},
      {{"my-tool", "s"}, {"store", "st", "up-load", "help", "h"}},
      {{"my-tool", "store", "fetch", "--"},
       {"--output", "-o", "--include", "--force", "--help", "-h"}},
      {{"my-tool", "st", "f", "--output", ""}, {"<files>"}},
      {{"my-tool", "st", "f", "--output=a"}, {"<compset -P *=>", "<files>"}},
      {{"my-tool", "up-load", "x"}, {"<files>"}},
      {{"my-tool", "bogus", ""}, {}},
      {{"my-tool", "up-load", "vuro://b"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(RunLines("zsh -f", dir.path(), "driver.zsh", c.words), c.want) << line;
  }
}

TEST(Completion, PicksUpAFlagAddedToTheTree) {
  cli::App app = BuildApp(nullptr, nullptr);
  for (Command& command : app.commands) {
    if (command.name == "copy") {
      command.flags.push_back(Flag{FlagKind::Int, {"lanes", "L"}, "how many lanes"});
    }
  }
  TempDir dir;
  WriteFile(dir.path() + "/completion.bash", BashCompletion(app));
  WriteFile(dir.path() + "/driver.bash",
            "source ./completion.bash || exit 9\n"
            "COMP_WORDS=(\"$@\")\n"
            "COMP_CWORD=$(($# - 1))\n"
            "_rerizad\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  EXPECT_EQ(RunLines("bash --norc", dir.path(), "driver.bash", {"rerizad", "cp", "--la"}),
            Words({"--lanes"}));
  // -L takes a value: the word after it is a file name, even one that
  // looks like a flag.
  WriteFile(dir.path() + "/--lanes.txt", "");
  EXPECT_EQ(RunLines("bash --norc", dir.path(), "driver.bash", {"rerizad", "cp", "-L", "--la"}),
            Words({"--lanes.txt"}));
}

}  // namespace
}  // namespace rerizad::doc
