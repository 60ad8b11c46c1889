// The command tree the framework's tests run over, shaped like the real
// one, with its expected screens written out by hand (cli_test.cpp: screens,
// statuses and the action probe; cli_flags_test.cpp: flags and arguments).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace rerizad::cli::test_tree {

using Args = std::vector<std::string>;

// Expected screens of the test tree below, written out by hand.
inline constexpr char kAppHelp[] =
    "NAME:\n"
    "   rerizad - a new torva cloud storage commandline utils\n"
    "\n"
    "USAGE:\n"
    "   rerizad [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.0.0\n"
    "\n"
    "AUTHOR(S):\n"
    "   Ann Dev <ann@example.com> \n"
    "   Bo <bo@example.com> \n"
    "\n"
    "COMMANDS:\n"
    "     config    opertations of configuring, see vurocli config\n"
    "     list, ls  list all buckets, including line storage class buckets.\n"
    "     copy, cp  copy an object from source to destination\n"
    "     bucket    operations of bucket, see vurocli bucket\n"
    "     help, h   Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n";

// Printed for "bucket", "bucket --help" and "bucket -h list". The usage texts start two spaces
// after the longest name of the same list: "list, ls" has 8 characters, so "get" is followed by 7
// spaces.
inline constexpr char kBucketGroupHelp[] =
    "NAME:\n"
    "   rerizad bucket - operations of bucket, see vurocli bucket\n"
    "\n"
    "USAGE:\n"
    "   rerizad bucket command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "     list, ls  list objects within the bucket\n"
    "     get       download an object from the bucket\n"
    "     help, h   Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

// The column is narrower than in the bucket screen because the longest names here, "current" and
// "help, h", have 7 characters. Adding a longer command to the group moves every line of the list.
inline constexpr char kConfigGroupHelp[] =
    "NAME:\n"
    "   rerizad config - opertations of configuring, see vurocli config\n"
    "\n"
    "USAGE:\n"
    "   rerizad config command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "     current  show current default configurations of vurocli.\n"
    "     switch   switch to a new region, available regions are cn-east-1 | cn-north-1\n"
    "     help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

// `rerizad bucket help`: the application layout, for the group.
inline constexpr char kBucketAppHelp[] =
    "NAME:\n"
    "   rerizad bucket - operations of bucket, see vurocli bucket\n"
    "\n"
    "USAGE:\n"
    "   rerizad bucket [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.0.0\n"
    "\n"
    "COMMANDS:\n"
    "     list, ls  list objects within the bucket\n"
    "     get       download an object from the bucket\n"
    "     help, h   Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h  show help\n";

// A leaf's screen lists only its own flags, though "--help" is accepted there too. String and list
// flags are followed by "value", switches stand bare. The two adjacent literals of the include
// line join into one line of output.
inline constexpr char kCopyHelp[] =
    "NAME:\n"
    "   rerizad copy - copy an object from source to destination\n"
    "\n"
    "USAGE:\n"
    "   rerizad copy [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --prefix value   assign search prefix of object name\n"
    "   --include value  Don't exclude files or objects in the command that match the specified "
    "pattern.\n"
    "   --recursive      copy source recursive if it is a directory.\n"
    "   --force          overwrite destination if exists\n";

// Only the number flag shows a default; it is Flag::int_default, which the tree leaves at 0.
inline constexpr char kBucketListHelp[] =
    "NAME:\n"
    "   rerizad bucket list - list objects within the bucket\n"
    "\n"
    "USAGE:\n"
    "   rerizad bucket list [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --delimiter value  a character use to group object keys\n"
    "   --max-keys value   maximum number of keys returned in the response body (default: 0)\n"
    "   --with-detail      display object details if it is true\n";

// With several names, each one carries its own "value", and the one-letter name gets a single
// dash.
inline constexpr char kBucketGetHelp[] =
    "NAME:\n"
    "   rerizad bucket get - download an object from the bucket\n"
    "\n"
    "USAGE:\n"
    "   rerizad bucket get [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --output value, -o value  local file path of requested object, it outputs to stdout if "
    "empty\n";

// Without flags of its own a command has no OPTIONS section, and its usage line drops "[command
// options]".
inline constexpr char kListHelp[] =
    "NAME:\n"
    "   rerizad list - list all buckets, including line storage class buckets.\n"
    "\n"
    "USAGE:\n"
    "   rerizad list [arguments...]\n";

// The answer to "help config": as a topic, the group is laid out like a leaf, so its subcommands
// are not listed. kConfigGroupHelp is the screen that lists them.
inline constexpr char kConfigCommandHelp[] =
    "NAME:\n"
    "   rerizad config - opertations of configuring, see vurocli config\n"
    "\n"
    "USAGE:\n"
    "   rerizad config [arguments...]\n";

// The NAME and USAGE lines carry the full path of program, group and command, whether the screen
// was reached by "config help switch" or "config switch -h".
inline constexpr char kSwitchHelp[] =
    "NAME:\n"
    "   rerizad config switch - switch to a new region, available regions are cn-east-1 | "
    "cn-north-1\n"
    "\n"
    "USAGE:\n"
    "   rerizad config switch [arguments...]\n";

// The help command's usage ends in "[command]" instead of "[arguments...]". Both "help help" and
// "help --help" lead here.
inline constexpr char kHelpHelp[] =
    "NAME:\n"
    "   rerizad help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   rerizad help [command]\n";

// A tree shaped like the real one, whose actions record what they were given.
class CliTest : public ::testing::Test {
 protected:
  // Commands are filled by position: name, aliases, usage, flags, subcommands, action. A group
  // leaves the action empty and a leaf leaves the subcommands empty, so each pair of braces has to
  // stay in its place. The screens above repeat these texts letter by letter and in this order, so
  // a change here needs the same change there, column widths included.
  CliTest() {
    // Makes the action for one command. The inner function keeps its own copy of the name because
    // it is called long after record has returned, and it holds a pointer to the fixture, so the
    // tree must not outlive it.
    auto record = [this](const std::string& name) {
      return [this, name](Context& ctx) -> Error {
        ran = name;
        // The Context is copied because tests read the arguments and flags after Run has returned.
        seen = ctx;
        // Recording comes first, so ran and seen are set even when behavior returns an error.
        // Without a behavior the default Error is returned, which Run treats as success.
        return behavior ? behavior(ctx) : Error();
      };
    };
    app.name = "rerizad";
    app.usage = "a new torva cloud storage commandline utils";
    app.version = "1.0.0";
    app.authors = {{"Ann Dev", "ann@example.com"}, {"Bo", "bo@example.com"}};
    app.commands = {
        {"config",
         {},
         "opertations of configuring, see vurocli config",
         {},
         {
             {"current",
              {},
              "show current default configurations of vurocli.",
              {},
              {},
              record("config current")},
             {"switch",
              {},
              "switch to a new region, available regions are cn-east-1 | cn-north-1",
              {},
              {},
              record("config switch")},
         },
         {}},
        {"list",
         {"ls"},
         "list all buckets, including line storage class buckets.",
         {},
         {},
         record("list")},
        {"copy",
         {"cp"},
         "copy an object from source to destination",
         {
             {FlagKind::String, {"prefix"}, "assign search prefix of object name"},
             {FlagKind::StringList,
              {"include"},
              "Don't exclude files or objects in the command that match the specified pattern."},
             {FlagKind::Bool, {"recursive"}, "copy source recursive if it is a directory."},
             {FlagKind::Bool, {"force"}, "overwrite destination if exists"},
         },
         {},
         record("copy")},
        {"bucket",
         {},
         "operations of bucket, see vurocli bucket",
         {},
         {
             {"list",
              {"ls"},
              "list objects within the bucket",
              {
                  {FlagKind::String, {"delimiter"}, "a character use to group object keys"},
                  {FlagKind::Int,
                   {"max-keys"},
                   "maximum number of keys returned in the response body"},
                  {FlagKind::Bool, {"with-detail"}, "display object details if it is true"},
              },
              {},
              record("bucket list")},
             {"get",
              {},
              "download an object from the bucket",
              {{FlagKind::String,
                {"output", "o"},
                "local file path of requested object, it outputs to stdout if empty"}},
              {},
              record("bucket get")},
         },
         {}},
    };
  }

  // Puts the program path in front of the arguments and runs the tree. Neither ran, seen, out nor
  // err is cleared here, so a test that runs several lines clears what it compares.
  int RunWith(const Args& args, const std::string& prog = "/usr/local/bin/rerizad") {
    Args argv{prog};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both functions append, so a text is collected whole even if it arrives in several pieces.
    Output output{[this](const std::string& s) { out += s; },
                  [this](const std::string& s) { err += s; }};
    // The qualifier is needed: inside a class derived from ::testing::Test, a plain Run would find
    // that class's own member first.
    return cli::Run(app, argv, output);
  }

  App app;
  // Empty by default. Once set it applies to all later runs of the same test, but not to other
  // tests, as GoogleTest builds a new fixture for each.
  std::function<Error(Context&)> behavior;
  std::string ran;  // name of the action that ran, "" when none
  // Empty until an action has run, so check ran before reading through it. Context has no default
  // constructor, hence the optional.
  std::optional<Context> seen;
  std::string out;
  std::string err;
};

// Names a row in failure messages. The brackets keep argument borders visible: {"a", "b c"} gives
// "[a][b c]", and an empty argument shows as "[]".
inline std::string Show(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

}  // namespace rerizad::cli::test_tree
