#include "cli/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rerizad::cli {
namespace {

using Args = std::vector<std::string>;

// Expected screens of the test tree below, written out by hand.
const char kAppHelp[] =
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

const char kBucketGroupHelp[] =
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

const char kConfigGroupHelp[] =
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
const char kBucketAppHelp[] =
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

const char kCopyHelp[] =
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

const char kBucketListHelp[] =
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

const char kBucketGetHelp[] =
    "NAME:\n"
    "   rerizad bucket get - download an object from the bucket\n"
    "\n"
    "USAGE:\n"
    "   rerizad bucket get [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --output value, -o value  local file path of requested object, it outputs to stdout if "
    "empty\n";

const char kListHelp[] =
    "NAME:\n"
    "   rerizad list - list all buckets, including line storage class buckets.\n"
    "\n"
    "USAGE:\n"
    "   rerizad list [arguments...]\n";

const char kConfigCommandHelp[] =
    "NAME:\n"
    "   rerizad config - opertations of configuring, see vurocli config\n"
    "\n"
    "USAGE:\n"
    "   rerizad config [arguments...]\n";

const char kSwitchHelp[] =
    "NAME:\n"
    "   rerizad config switch - switch to a new region, available regions are cn-east-1 | "
    "cn-north-1\n"
    "\n"
    "USAGE:\n"
    "   rerizad config switch [arguments...]\n";

const char kHelpHelp[] =
    "NAME:\n"
    "   rerizad help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   rerizad help [command]\n";

// A tree shaped like the real one, whose actions record what they were given.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    auto record = [this](const std::string& name) {
      return [this, name](Context& ctx) -> Error {
        ran = name;
        seen = ctx;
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

  int RunWith(const Args& args, const std::string& prog = "/usr/local/bin/rerizad") {
    Args argv{prog};
    argv.insert(argv.end(), args.begin(), args.end());
    Output output{[this](const std::string& s) { out += s; },
                  [this](const std::string& s) { err += s; }};
    return cli::Run(app, argv, output);
  }

  App app;
  std::function<Error(Context&)> behavior;
  std::string ran;  // name of the action that ran, "" when none
  std::optional<Context> seen;
  std::string out;
  std::string err;
};

std::string Show(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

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
    EXPECT_EQ(out, c.screen);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ran, "");
  }
}

TEST_F(CliTest, ProgramNameIsLastPathElementOfArgv0) {
  EXPECT_EQ(RunWith({"copy", "--help"}, "/opt/tools/rz"), 0);
  EXPECT_NE(out.find("   rz copy - copy an object"), std::string::npos) << out;
  EXPECT_NE(out.find("   rz copy [command options] [arguments...]\n"), std::string::npos) << out;

  out.clear();
  EXPECT_EQ(RunWith({}, "./rz"), 0);
  // The NAME line keeps the application name; USAGE shows the invoked one.
  EXPECT_NE(out.find("   rerizad - a new torva"), std::string::npos) << out;
  EXPECT_NE(out.find("   rz [global options] command"), std::string::npos) << out;
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ran.clear();
    seen.reset();
    out.clear();
    Args argv{"copy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunWith(argv), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(ran, "copy");
    EXPECT_EQ(seen->Args(), c.positional);
    EXPECT_EQ(seen->String("prefix"), c.prefix);
    EXPECT_EQ(seen->StringList("include"), c.include);
    EXPECT_EQ(seen->Bool("recursive"), c.recursive);
    EXPECT_EQ(seen->Bool("force"), c.force);
  }
}

TEST_F(CliTest, ContextReadsPositionalsAndAbsentFlags) {
  ASSERT_EQ(RunWith({"bucket", "ls", "mybucket"}), 0);
  ASSERT_EQ(ran, "bucket list");
  EXPECT_EQ(seen->Arg(0), "mybucket");
  EXPECT_EQ(seen->Arg(1), "");
  EXPECT_EQ(seen->String("delimiter"), "");
  EXPECT_EQ(seen->Int("max-keys"), 0);
  EXPECT_FALSE(seen->Has("max-keys"));
  EXPECT_FALSE(seen->Bool("with-detail"));
  EXPECT_TRUE(seen->StringList("delimiter").empty());
  EXPECT_EQ(seen->String("no-such-flag"), "");
}

TEST_F(CliTest, FlagValuesAreStoredUnderTheMainName) {
  ASSERT_EQ(RunWith({"bucket", "get", "b", "-o", "file.txt"}), 0);
  ASSERT_EQ(ran, "bucket get");
  EXPECT_EQ(seen->String("output"), "file.txt");
  EXPECT_EQ(seen->String("o"), "");
  EXPECT_EQ(seen->Args(), Args{"b"});

  ASSERT_EQ(RunWith({"bucket", "get", "--o=x", "b"}), 0);
  EXPECT_EQ(seen->String("output"), "x");
}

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
    EXPECT_EQ(RunWith({"bucket", "list", "--max-keys", c.text, "b"}), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(ran, "bucket list");
    EXPECT_EQ(seen->Int("max-keys"), c.want);
    EXPECT_TRUE(seen->Has("max-keys"));  // 0 given is not 0 absent
  }
}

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
    EXPECT_EQ(out, std::string("Incorrect Usage.\n\n") + c.screen);
    EXPECT_EQ(err, std::string(c.fault) + "\n");
    EXPECT_EQ(ran, "");
  }
}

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

TEST_F(CliTest, ActionErrorGoesToErrWithStatusOne) {
  behavior = [](Context&) { return NewError("Both source and destination are required of copy!"); };
  EXPECT_EQ(RunWith({"copy", "a"}), 1);
  EXPECT_EQ(ran, "copy");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Both source and destination are required of copy!\n");
}

TEST_F(CliTest, ShowHelpFromActionAndEmptyErrorText) {
  behavior = [](Context& ctx) {
    ctx.ShowHelp();
    return NewError("");
  };
  EXPECT_EQ(RunWith({"cp", "a"}), 1);
  EXPECT_EQ(out, kCopyHelp);
  EXPECT_EQ(err, "");

  out.clear();
  EXPECT_EQ(RunWith({"config", "switch"}), 1);
  EXPECT_EQ(ran, "config switch");
  EXPECT_EQ(out, kSwitchHelp);
  EXPECT_EQ(err, "");
}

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
    Args argv{"/usr/local/bin/rerizad"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ran.clear();
    EXPECT_EQ(RunsAction(app, argv), c.action);
    EXPECT_EQ(ran, "") << "the probe must not call the action";
    // The real run over the same line agrees.
    RunWith(c.args);
    EXPECT_EQ(!ran.empty(), c.action);
  }
}

}  // namespace
}  // namespace rerizad::cli
