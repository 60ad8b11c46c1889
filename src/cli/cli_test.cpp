// The framework's screens and statuses: help and version screens, help
// topics, action errors, and the probe that tells a line running an action
// from one that shows a screen.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"
#include "cli/cli_test_support.h"

namespace rerizad::cli {
namespace {

using test_tree::Args;
using test_tree::CliTest;
using test_tree::kAppHelp;
using test_tree::kBucketAppHelp;
using test_tree::kBucketGetHelp;
using test_tree::kBucketGroupHelp;
using test_tree::kBucketListHelp;
using test_tree::kConfigCommandHelp;
using test_tree::kConfigGroupHelp;
using test_tree::kCopyHelp;
using test_tree::kHelpHelp;
using test_tree::kListHelp;
using test_tree::kSwitchHelp;
using test_tree::Show;

// The way a group is asked about decides the layout. "config" alone prints the group screen with
// its commands, "help config" prints the plain command screen without them, and "bucket help"
// prints the application layout with a version section. A help flag also wins over what follows
// it, so "-help copy" shows the application and not copy.
TEST_F(CliTest, HelpScreens) {
  const struct {
    Args args;
    const char* screen;
  } cases[] = {
      {{}, kAppHelp},
      {{"--help"}, kAppHelp},
      {{"-h"}, kAppHelp},
      {{"-help", "copy"}, kAppHelp},
      {{"help"}, kAppHelp},
      {{"h"}, kAppHelp},
      {{"bucket"}, kBucketGroupHelp},
      {{"bucket", "--help"}, kBucketGroupHelp},
      {{"bucket", "-h", "list"}, kBucketGroupHelp},
      {{"config"}, kConfigGroupHelp},
      {{"bucket", "help"}, kBucketAppHelp},
      {{"bucket", "h"}, kBucketAppHelp},
      {{"copy", "--help"}, kCopyHelp},
      {{"cp", "a", "b", "-h"}, kCopyHelp},
      {{"help", "copy"}, kCopyHelp},
      {{"help", "cp"}, kCopyHelp},
      {{"bucket", "list", "--help"}, kBucketListHelp},
      {{"bucket", "ls", "-h"}, kBucketListHelp},
      {{"bucket", "help", "list"}, kBucketListHelp},
      {{"bucket", "help", "get"}, kBucketGetHelp},
      {{"help", "list"}, kListHelp},
      {{"ls", "--help"}, kListHelp},
      {{"help", "config"}, kConfigCommandHelp},
      {{"config", "help", "switch"}, kSwitchHelp},
      {{"config", "switch", "-h"}, kSwitchHelp},
      {{"help", "help"}, kHelpHelp},
      {{"help", "--help"}, kHelpHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    out.clear();
    err.clear();
    ran.clear();
    EXPECT_EQ(RunWith(c.args), 0);
    // One side is a std::string, so this compares the text of the screen and not the pointer.
    EXPECT_EQ(out, c.screen);
    EXPECT_EQ(err, "");
    // Help asked for on a complete line, such as "cp a b -h", must still keep the action from
    // running.
    EXPECT_EQ(ran, "");
  }
}

TEST_F(CliTest, ProgramNameIsLastPathElementOfArgv0) {
  EXPECT_EQ(RunWith({"copy", "--help"}, "/opt/tools/rz"), 0);
  EXPECT_NE(out.find("   rz copy - copy an object"), std::string::npos) << out;
  EXPECT_NE(out.find("   rz copy [command options] [arguments...]\n"), std::string::npos) << out;

  // RunWith only appends to out, so the first screen has to go before the second one is searched.
  out.clear();
  EXPECT_EQ(RunWith({}, "./rz"), 0);
  // The NAME line keeps the application name; USAGE shows the invoked one.
  EXPECT_NE(out.find("   rerizad - a new torva"), std::string::npos) << out;
  EXPECT_NE(out.find("   rz [global options] command"), std::string::npos) << out;
}

// Names are matched by case, so "Copy" is unknown and gives 3. "--version=false" counts as not
// asking for the version, and with no command left the line falls back to the application's help.
// A lone "--" before the command name is skipped, so "-- list" runs list.
TEST_F(CliTest, StatusesAndMessages) {
  const struct {
    Args args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-v"}, 0, "rerizad version 1.0.0\n", ""},
      {{"--version"}, 0, "rerizad version 1.0.0\n", ""},
      {{"--version=false"}, 0, kAppHelp, ""},
      {{"bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"Copy"}, 3, "", "No help topic for 'Copy'\n"},
      {{"config", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"help", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"config", "help", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      // A subcommand is not a top-level help topic.
      {{"help", "current"}, 3, "", "No help topic for 'current'\n"},
      {{"config", "current"}, 0, "", ""},
      {{"--", "list"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    out.clear();
    err.clear();
    EXPECT_EQ(RunWith(c.args), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

// The fixture's action records its name first and then returns what behavior gives, so ran is set
// although the run fails. The framework adds the line end to the error text.
TEST_F(CliTest, ActionErrorGoesToErrWithStatusOne) {
  behavior = [](Context&) { return NewError("Both source and destination are required of copy!"); };
  EXPECT_EQ(RunWith({"copy", "a"}), 1);
  EXPECT_EQ(ran, "copy");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Both source and destination are required of copy!\n");
}

// An error with an empty text is still an error: the status is 1, but nothing is written to err,
// not even an empty line. An action can therefore show its own help and fail without a further
// message.
TEST_F(CliTest, ShowHelpFromActionAndEmptyErrorText) {
  behavior = [](Context& ctx) {
    ctx.ShowHelp();
    return NewError("");
  };
  EXPECT_EQ(RunWith({"cp", "a"}), 1);
  EXPECT_EQ(out, kCopyHelp);
  EXPECT_EQ(err, "");

  // The behavior set above stays in force for this run, so ShowHelp now has to print the screen of
  // config switch: the help belongs to the running command, not to a fixed one.
  out.clear();
  EXPECT_EQ(RunWith({"config", "switch"}), 1);
  EXPECT_EQ(ran, "config switch");
  EXPECT_EQ(out, kSwitchHelp);
  EXPECT_EQ(err, "");
}

// Each line is judged twice, by RunsAction and by a real run, so that the two cannot drift apart
// unnoticed. A help flag set to false does not count as a request: "-h=false list" reaches the
// action.
TEST_F(CliTest, RunsActionTellsActionsFromScreensAndErrors) {
  const struct {
    Args args;
    bool action;
  } cases[] = {
      // Screens: help, version, group help, help topics.
      {{}, false},
      {{"--help"}, false},
      {{"-h", "list"}, false},
      {{"-v"}, false},
      {{"--version", "list"}, false},
      {{"--version=false"}, false},
      {{"help"}, false},
      {{"help", "copy"}, false},
      {{"h", "bucket"}, false},
      {{"copy", "--help"}, false},
      {{"cp", "a", "b", "-h"}, false},
      {{"config", "switch", "cn-north-1", "--help"}, false},
      {{"bucket"}, false},
      {{"bucket", "--help"}, false},
      {{"bucket", "help"}, false},
      {{"config", "help", "switch"}, false},
      {{"bucket", "list", "--help=true", "b"}, false},
      // Usage errors and unknown names.
      {{"--nosuch"}, false},
      {{"config", "-v"}, false},
      {{"copy", "--nosuchflag", "a", "b"}, false},
      {{"bucket", "list", "--max-keys", "ten"}, false},
      {{"bucket", "list", "--prefix"}, false},
      {{"bogus"}, false},
      {{"config", "bogus"}, false},
      {{"help", "bogus"}, false},
      {{"LIST"}, false},
      // Lines that reach an action.
      {{"list"}, true},
      {{"ls", "extra", "args"}, true},
      {{"config", "current"}, true},
      {{"config", "switch", "cn-north-1"}, true},
      {{"copy", "a", "b", "--recursive", "--force"}, true},
      {{"cp"}, true},
      {{"bucket", "ls", "b", "--max-keys", "5"}, true},
      {{"bucket", "get", "-o", "x", "b"}, true},
      {{"--", "list"}, true},
      {{"-h=false", "list"}, true},
      {{"bucket", "list", "--help=false"}, true},
      // After "--" a help flag is a positional argument.
      {{"copy", "--", "--help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    // RunsAction takes the full line including the program path, which RunWith would otherwise
    // add.
    Args argv{"/usr/local/bin/rerizad"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Clearing ran once per row is enough: it must still be empty after the probe, and whatever it
    // holds after RunWith comes from the real run.
    ran.clear();
    EXPECT_EQ(RunsAction(app, argv), c.action);
    EXPECT_EQ(ran, "") << "the probe must not call the action";
    // The real run over the same line agrees.
    RunWith(c.args);
    // Every recorded action has a non-empty name, so a non-empty ran means that an action was
    // called.
    EXPECT_EQ(!ran.empty(), c.action);
  }
}

}  // namespace
}  // namespace rerizad::cli
