// The framework's flags and positional arguments: where a flag may stand,
// how values are read and stored, and the usage errors of bad flags.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"
#include "cli/cli_test_support.h"

namespace rerizad::cli {
namespace {

using test_tree::Args;
using test_tree::CliTest;
using test_tree::kAppHelp;
using test_tree::kBucketListHelp;
using test_tree::kConfigGroupHelp;
using test_tree::kCopyHelp;
using test_tree::Show;

// Each row is the line after "copy", followed by what the action must see: positional arguments,
// prefix, include list, recursive, force. The fields are filled by position, so a new one has to
// be added to every row in the same place. All rows are valid lines, so each must end with status
// 0, print nothing and reach the action; faulty lines belong to
// FlagErrorsShowUsageAndHelpOfTheirLevelAndExitOne.
TEST_F(CliTest, CopyFlagsAndPositionals) {
  const struct {
    Args args;
    Args positional;
    std::string prefix;
    Args include;
    bool recursive;
    bool force;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}, "", {}, false, false},
      {{"a", "b", "--recursive", "--force"}, {"a", "b"}, "", {}, true, true},
      {{"--recursive", "--force", "a", "b"}, {"a", "b"}, "", {}, true, true},
      // A flag between the arguments leaves them in the order typed.
      {{"a", "--force", "b"}, {"a", "b"}, "", {}, false, true},
      {{"vuro://b/a.txt", "-force", "local.txt"},
       {"vuro://b/a.txt", "local.txt"},
       "",
       {},
       false,
       true},
      {{"-force", "a"}, {"a"}, "", {}, false, true},
      {{"--force=false", "a"}, {"a"}, "", {}, false, false},
      {{"--force=0", "--recursive=T", "a"}, {"a"}, "", {}, true, false},
      {{"--force", "--force=False"}, {}, "", {}, false, false},
      {{"--prefix=p/q", "a"}, {"a"}, "p/q", {}, false, false},
      {{"--prefix=x=y"}, {}, "x=y", {}, false, false},
      {{"--prefix", "p", "a"}, {"a"}, "p", {}, false, false},
      {{"--prefix", "one", "-prefix", "two"}, {}, "two", {}, false, false},
      // The value of a string flag is the next argument even if it looks like a flag.
      {{"--prefix", "--force", "a"}, {"a"}, "--force", {}, false, false},
      {{"a", "--include", "*.jpg", "--include=*.png"}, {"a"}, "", {"*.jpg", "*.png"}, false, false},
      // Flags after a positional argument are read, a repeated list flag included.
      {{"--include", "x", "a", "-include", "y"}, {"a"}, "", {"x", "y"}, false, false},
      {{"a", "b", "--prefix", "p"}, {"a", "b"}, "p", {}, false, false},
      {{"a", "--prefix", "p", "b", "--recursive"}, {"a", "b"}, "p", {}, true, false},
      {{"--force", "a", "--recursive"}, {"a"}, "", {}, true, true},
      // A lone "-" is a positional argument, wherever it stands.
      {{"-", "b", "--force"}, {"-", "b"}, "", {}, false, true},
      {{"a", "-", "-force", "b"}, {"a", "-", "b"}, "", {}, false, true},
      // "--" ends the flags: everything after it is positional, in order.
      {{"--", "--force", "a"}, {"--force", "a"}, "", {}, false, false},
      {{"--force", "a", "--", "b"}, {"a", "b"}, "", {}, false, true},
      {{"a", "--", "-b", "--recursive"}, {"a", "-b", "--recursive"}, "", {}, false, false},
      {{"a", "--force", "--", "--", "b"}, {"a", "--", "b"}, "", {}, false, true},
  };
  // One fixture serves every row, so the state left by the row before is cleared first. Without
  // that, a row whose action never ran could pass on the name and Context of its predecessor.
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ran.clear();
    seen.reset();
    out.clear();
    // Only the command name is put in front here; RunWith adds the program path before it. The row
    // {"a", "--force", "b"} thus runs as path, "copy", "a", "--force", "b".
    Args argv{"copy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunWith(argv), 0);
    EXPECT_EQ(out, "");
    // This has to be an ASSERT: seen is filled only by an action, and the lines below dereference
    // it. When it fails, the test ends here and the remaining rows are not tried.
    ASSERT_EQ(ran, "copy");
    EXPECT_EQ(seen->Args(), c.positional);
    // A string flag given twice keeps its last value, so "--prefix one -prefix two" reads as
    // "two". A list flag keeps every value in the order typed, which the next line checks.
    EXPECT_EQ(seen->String("prefix"), c.prefix);
    EXPECT_EQ(seen->StringList("include"), c.include);
    // A false here covers both an absent flag and one switched off. "--force --force=False" ends
    // as false because the later value wins.
    EXPECT_EQ(seen->Bool("recursive"), c.recursive);
    EXPECT_EQ(seen->Bool("force"), c.force);
  }
}

// The alias "ls" is looked up inside the group, so the recorded name is "bucket list" and not the
// top-level "list", which has the same alias.
TEST_F(CliTest, ContextReadsPositionalsAndAbsentFlags) {
  ASSERT_EQ(RunWith({"bucket", "ls", "mybucket"}), 0);
  ASSERT_EQ(ran, "bucket list");
  EXPECT_EQ(seen->Arg(0), "mybucket");
  EXPECT_EQ(seen->Arg(1), "");
  EXPECT_EQ(seen->String("delimiter"), "");
  EXPECT_EQ(seen->Int("max-keys"), 0);
  // Int alone cannot tell an absent flag from a given 0; Has can. IntegerFlagValues checks the
  // other half, where "0" is given and Has is true.
  EXPECT_FALSE(seen->Has("max-keys"));
  EXPECT_FALSE(seen->Bool("with-detail"));
  // Reading a string flag as a list is allowed. When the flag is absent the list has no elements,
  // rather than one empty text.
  EXPECT_TRUE(seen->StringList("delimiter").empty());
  // A name that the command does not declare reads like an absent flag and raises no error.
  EXPECT_EQ(seen->String("no-such-flag"), "");
}

// An action has to ask by the first name in Flag::names. Here "-o" is typed and the value is found
// under "output", while asking for "o" gives the same empty text as an absent flag.
TEST_F(CliTest, FlagValuesAreStoredUnderTheMainName) {
  ASSERT_EQ(RunWith({"bucket", "get", "b", "-o", "file.txt"}), 0);
  ASSERT_EQ(ran, "bucket get");
  EXPECT_EQ(seen->String("output"), "file.txt");
  EXPECT_EQ(seen->String("o"), "");
  EXPECT_EQ(seen->Args(), Args{"b"});

  // The second run replaces the Context in seen. Since ran is not cleared, the proof that the
  // action ran again is the value itself: it must change from "file.txt" to "x". The line also
  // shows that two dashes are accepted before a one-letter name.
  ASSERT_EQ(RunWith({"bucket", "get", "--o=x", "b"}), 0);
  EXPECT_EQ(seen->String("output"), "x");
}

// The prefix picks the base: "0x10" is 16, "010" is 8, "0o17" is 15 and "0b101" is 5. A sign
// stands before the prefix, and single underscores may part the digits or follow the prefix, as in
// "0x_ff", which is 255. Both ends of the int64_t range are accepted.
TEST_F(CliTest, IntegerFlagValues) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"10", 10},
      {"+7", 7},
      {"-3", -3},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"-0b101", -5},
      {"0", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ran.clear();
    out.clear();
    // The number is passed as an argument of its own, so "-3" also proves that the flag takes the
    // next argument as its value even when it starts with a dash.
    EXPECT_EQ(RunWith({"bucket", "list", "--max-keys", c.text, "b"}), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(ran, "bucket list");
    EXPECT_EQ(seen->Int("max-keys"), c.want);
    EXPECT_TRUE(seen->Has("max-keys"));  // 0 given is not 0 absent
  }
}

// The screen is that of the level whose flags were being read: "--bogus copy a b" shows the
// application's help, not that of copy. "config -v" is a fault because the version flag exists at
// the top level only. Among the numbers, "08" fails since a leading 0 means octal and 8 is no
// octal digit, and values one past either end of int64_t are refused rather than clamped.
TEST_F(CliTest, FlagErrorsShowUsageAndHelpOfTheirLevelAndExitOne) {
  const struct {
    Args args;
    const char* screen;
    const char* fault;  // the line on standard error
  } cases[] = {
      {{"bucket", "list", "--max-keys", "ten"},
       kBucketListHelp,
       "invalid value \"ten\" for flag -max-keys"},
      {{"bucket", "list", "b", "--max-keys=ten"},
       kBucketListHelp,
       "invalid value \"ten\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys="}, kBucketListHelp, "invalid value \"\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "0x"},
       kBucketListHelp,
       "invalid value \"0x\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "08"},
       kBucketListHelp,
       "invalid value \"08\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "1.5"},
       kBucketListHelp,
       "invalid value \"1.5\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "_1"},
       kBucketListHelp,
       "invalid value \"_1\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "1__0"},
       kBucketListHelp,
       "invalid value \"1__0\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "9223372036854775808"},
       kBucketListHelp,
       "invalid value \"9223372036854775808\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys", "-9223372036854775809"},
       kBucketListHelp,
       "invalid value \"-9223372036854775809\" for flag -max-keys"},
      {{"bucket", "list", "--max-keys"}, kBucketListHelp, "flag needs an argument: -max-keys"},
      {{"bucket", "list", "--with-detail=yes"},
       kBucketListHelp,
       "invalid boolean value \"yes\" for -with-detail"},
      {{"copy", "--nosuchflag", "a", "b"}, kCopyHelp, "flag provided but not defined: -nosuchflag"},
      {{"copy", "a", "b", "-nosuchflag"}, kCopyHelp, "flag provided but not defined: -nosuchflag"},
      {{"copy", "a", "--nosuchflag", "b"}, kCopyHelp, "flag provided but not defined: -nosuchflag"},
      {{"copy", "--prefix"}, kCopyHelp, "flag needs an argument: -prefix"},
      {{"copy", "a", "b", "--prefix"}, kCopyHelp, "flag needs an argument: -prefix"},
      {{"copy", "---force", "a"}, kCopyHelp, "bad flag syntax: ---force"},
      {{"copy", "-=x", "a"}, kCopyHelp, "bad flag syntax: -=x"},
      {{"copy", "--=x", "a"}, kCopyHelp, "bad flag syntax: --=x"},
      {{"config", "-v"}, kConfigGroupHelp, "flag provided but not defined: -v"},
      {{"config", "--nosuch", "current"},
       kConfigGroupHelp,
       "flag provided but not defined: -nosuch"},
      {{"--nosuch"}, kAppHelp, "flag provided but not defined: -nosuch"},
      {{"--version=maybe"}, kAppHelp, "invalid boolean value \"maybe\" for -version"},
      {{"--bogus", "copy", "a", "b"}, kAppHelp, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    out.clear();
    err.clear();
    ran.clear();
    EXPECT_EQ(RunWith(c.args), 1);
    // Standard output must hold the notice, an empty line and the whole screen, with nothing
    // before or after them.
    EXPECT_EQ(out, std::string("Incorrect Usage.\n\n") + c.screen);
    // The fault names the flag with one dash however it was typed, so "--max-keys" is reported as
    // "-max-keys". Bad syntax is the exception and repeats the argument as it stood, such as
    // "---force".
    EXPECT_EQ(err, std::string(c.fault) + "\n");
    // The action must not run even if the fault comes last, as in "copy a b -nosuchflag": the
    // whole line is read before anything is called.
    EXPECT_EQ(ran, "");
  }
}

}  // namespace
}  // namespace rerizad::cli
