/*
 * Checks the generated page as text: tests build it from a small fixture tree or from the
 * program's own tree, cut out a section and search it for exact roff or, once unescaped, for
 * prose. The two section cutters and the unescaper feed nearly every test, so a change in how
 * headings or escapes are written shows up in many of them at once. Later tests go beyond the
 * wording: they run the argument examples through the command line framework with recording
 * actions in place of the real ones, and try the documented filter patterns on real names.
 */
#include "doc/man_page.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_tree.h"
#include "cmd/filter.h"

namespace rerizad::doc {
namespace {

using cli::Command;
using cli::Flag;
using cli::FlagKind;

// std::getline takes each line break as an end, so a final one adds no empty last line: "a\nb\n"
// gives "a" and "b". Blank lines in the middle are kept as empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of the page from the heading of `heading` up to the next heading.
std::string Section(const std::string& page, const std::string& heading) {
  // The search runs over raw roff, so the heading must come already escaped, as RoffText gives it.
  // Both quotes are part of the key: "help, h" cannot match the heading "store help, h".
  const std::string start = ".SS \"" + heading + "\"\n";
  const size_t at = page.find(start);
  if (at == std::string::npos) return "";
  // ".S" begins both .SS and .SH, so a subsection also ends where the next top section starts. The
  // + 1 in the length below keeps the line break that ends the last line, which lets callers match
  // whole lines.
  const size_t end = page.find("\n.S", at + start.size());
  return page.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// What a reader sees of roff text: escapes turned back into characters.
std::string Unescape(const std::string& roff) {
  // Handles the escapes the page is expected to use, one backslash at a time: `\fB\-o\fR` comes
  // out as "-o". An escape not listed here vanishes with its letter, so a new one in the page
  // needs a branch here too.
  std::string out;
  for (size_t i = 0; i < roff.size(); ++i) {
    // A backslash as the very last character has nothing after it to read and is copied as it is.
    if (roff[i] != '\\' || i + 1 == roff.size()) {
      out += roff[i];
      continue;
    }
    const char next = roff[++i];
    if (next == '-') out += '-';
    if (next == 'e') out += '\\';
    // i stands on the parenthesis, so the name is compared from i + 1, and skipping two more
    // characters leaves the loop's own ++i to step past "dq".
    if (next == '(' && roff.compare(i + 1, 2, "dq") == 0) {
      out += '"';
      i += 2;
    }
    // Skips the one letter that names the font, as in \fB, \fI and \fR; a longer font name would
    // leave characters behind in the result.
    if (next == 'f') ++i;  // font change
    // "\&" stands for nothing.
  }
  return out;
}

// Position matters for dots and apostrophes: one that starts the text gets `\&` in front, one at
// the end stays bare. Hyphens, quotes and backslashes are escaped wherever they stand, and a
// control character that is no blank, such as the bell, becomes a question mark.
TEST(RoffText, EscapesWhatRoffWouldReadAsMarkup) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain words", "plain words"},
      {"--max-keys", "\\-\\-max\\-keys"},
      {"a\\b", "a\\eb"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'starts with an apostrophe", "\\&'starts with an apostrophe"},
      {"ends with a dot.", "ends with a dot."},
      {"say \"hi\"", "say \\(dqhi\\(dq"},
      {"two\nlines\tand a tab", "two lines and a tab"},
      {std::string("bell\x07"), "bell?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.want) << c.in;
}

// A small tree with a flag of each kind, aliases, a group and text that roff
// would take for markup.
cli::App Fixture() {
  cli::App app;
  app.name = "demo";
  app.usage = "shows the page's layout";
  app.version = "2.5.0";
  app.authors = {{"Demo Team", "team@example.org"}};
  // Has subcommands but no action of its own, so the page must describe it as a group that wants a
  // command, not as something that takes arguments.
  Command group{"store", {"st"}, "the store group", {}, {}, {}};
  // The usage text starts with a dot and holds a backslash, so it needs both kinds of escaping. Of
  // the two Int flags only lanes sets a default, 4, which tells a printed default apart from the
  // plain 0 of max-count.
  group.subcommands = {
      {"fetch",
       {"f", "get"},
       ".fetch one thing, see \\docs",
       {
           Flag{FlagKind::String, {"output", "o"}, "where to write"},
           Flag{FlagKind::StringList, {"include"}, "names to take"},
           Flag{FlagKind::Int, {"max-count"}, "how many"},
           Flag{FlagKind::Int, {"lanes"}, "lanes to use", 4},
           Flag{FlagKind::Bool, {"force", "F"}, "replace what is there"},
       },
       {},
       [](cli::Context&) -> Error { return nullptr; }},
  };
  Command leaf{"ping", {}, "'quoted' start",
               {},     {}, [](cli::Context&) -> Error { return nullptr; }};
  app.commands = {group, leaf};
  return app;
}

TEST(ManPage, TextLinesNeverStartAsRequests) {
  const std::string page = ManPage(Fixture());
  // The macros the page may use. A macro newly used by the generator has to be added here, or its
  // lines count as text that slipped through.
  const std::vector<std::string> known = {".\\\"", ".TH", ".SH", ".SS", ".TP", ".PP",
                                          ".RS",   ".RE", ".nf", ".fi", ".br"};
  for (const std::string& line : Lines(page)) {
    // roff takes a line as a request when its first character is a dot or an apostrophe; other
    // lines cannot be misread this way.
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    bool ok = false;
    for (const std::string& macro : known) {
      // A macro name must be followed by a blank or the end of the line, so ".SHx" does not pass
      // as .SH. The comment mark is exempt, since its text may follow directly.
      if (line.compare(0, macro.size(), macro) == 0 &&
          (line.size() == macro.size() || line[macro.size()] == ' ' || macro == ".\\\"")) {
        ok = true;
      }
    }
    EXPECT_TRUE(ok) << "a text line read as a request: " << line;
  }
  // The loop above would also accept a page that had dropped these texts, so both usage lines are
  // looked up in their escaped form.
  EXPECT_NE(page.find("\n\\&.fetch one thing, see \\edocs\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\n\\&'quoted' start\n"), std::string::npos) << page;
}

TEST(ManPage, ShowsEveryLevelWithItsFlagsKindsAndUsage) {
  const std::string page = ManPage(Fixture());
  // The third argument of .TH is the date. It is empty here, in keeping with a page whose bytes
  // depend on the tree alone.
  EXPECT_EQ(page.find(".TH \"DEMO\" 1 \"\" \"demo 2.5.0\" \"User Commands\"\n"), page.find(".TH"));
  EXPECT_NE(page.find(".SH NAME\ndemo \\- shows the page's layout\n"), std::string::npos);

  // The group, its subcommand with every alias, the leaf, and the help
  // command the framework adds at both levels.
  const std::string group = Section(page, "store, st");
  // Stops the test at once, since searches in an empty section would only add failures that hide
  // the real one.
  ASSERT_FALSE(group.empty()) << page;
  EXPECT_NE(group.find("\\fBdemo store\\fR \\fIcommand\\fR"), std::string::npos) << group;
  EXPECT_NE(
      group.find("Commands: \\fBfetch\\fR (\\fBf\\fR, \\fBget\\fR), \\fBhelp\\fR (\\fBh\\fR)."),
      std::string::npos)
      << group;
  EXPECT_FALSE(Section(page, "store help, h").empty()) << page;
  EXPECT_FALSE(Section(page, "help, h").empty()) << page;
  const std::string help = Section(page, "help, h");
  EXPECT_NE(help.find("\\fBdemo help\\fR [\\fIcommand\\fR]"), std::string::npos) << help;

  // A heading is the full path followed by the command's own aliases; the group's alias "st" is
  // not repeated in it.
  const std::string fetch = Section(page, "store fetch, f, get");
  ASSERT_FALSE(fetch.empty()) << page;
  EXPECT_NE(
      fetch.find("\\fBdemo store fetch\\fR [\\fIcommand options\\fR] [\\fIarguments\\fR ...]"),
      std::string::npos)
      << fetch;
  // A flag that takes a value shows the value's word after each of its names, while a Bool flag
  // shows names only. The sentence on repeated use belongs to StringList and the one on the
  // default to Int.
  const struct {
    std::string head;
    std::string body;
  } flags[] = {
      {"\\fB\\-\\-output\\fR \\fItext\\fR, \\fB\\-o\\fR \\fItext\\fR", "where to write\n"},
      {"\\fB\\-\\-include\\fR \\fItext\\fR",
       "names to take. May be given more than once; each use adds a value.\n"},
      {"\\fB\\-\\-max\\-count\\fR \\fInumber\\fR", "how many. A whole number; 0 when not given.\n"},
      {"\\fB\\-\\-lanes\\fR \\fInumber\\fR", "lanes to use. A whole number; 4 when not given.\n"},
      {"\\fB\\-\\-force\\fR, \\fB\\-F\\fR", "replace what is there\n"},
      {"\\fB\\-\\-help\\fR, \\fB\\-h\\fR", "show help\n"},
  };
  for (const auto& flag : flags) {
    // Head and body are matched as one run from .TP to the line break, so the text must directly
    // follow its own flag and nothing may be added after it on that line.
    EXPECT_NE(fetch.find(".TP\n" + flag.head + "\n" + flag.body), std::string::npos)
        << flag.head << "\n"
        << fetch;
  }

  const std::string ping = Section(page, "ping");
  EXPECT_NE(ping.find("\\fBdemo ping\\fR [\\fIarguments\\fR ...]"), std::string::npos) << ping;
  // ping declares no flags, so its synopsis leaves out the options word that fetch shows.
  EXPECT_EQ(ping.find("command options"), std::string::npos) << ping;

  const size_t global = page.find(".SH GLOBAL OPTIONS\n");
  ASSERT_NE(global, std::string::npos);
  // Searching from the heading onwards keeps an equal entry earlier in the page from satisfying
  // this check.
  EXPECT_NE(page.find(".TP\n\\fB\\-\\-version\\fR, \\fB\\-v\\fR\nprint the version\n", global),
            std::string::npos);
  EXPECT_NE(page.find(".SH AUTHORS\nDemo Team <team@example.org>\n"), std::string::npos);
}

// Calls f for every command of the tree with its path below the program.
template <typename F>
void ForEachCommand(const std::vector<const Command*>& commands, const std::string& parent, F f) {
  for (const Command* command : commands) {
    // Paths are built from main names only, such as "store fetch"; aliases never enter them. A
    // command is handed to f before its subcommands are.
    const std::string path = parent.empty() ? command->name : parent + " " + command->name;
    f(*command, path);
    // Recursion depends on the subcommands the command itself declares, so the walk stops at
    // leaves; the list it goes down is the framework's, not the raw field.
    if (!command->subcommands.empty()) ForEachCommand(cli::Subcommands(*command), path, f);
  }
}

TEST(ManPage, CoversTheProgramsWholeTree) {
  const cli::App app = BuildApp(nullptr, nullptr);
  const std::string page = ManPage(app);
  int commands = 0;
  ForEachCommand(cli::TopCommands(app), "", [&](const Command& command, const std::string& path) {
    ++commands;
    std::string heading = path;
    for (const std::string& alias : command.aliases) heading += ", " + alias;
    const std::string section = Section(page, RoffText(heading));
    // ASSERT returns from the lambda only, so a command without a section is reported and the walk
    // goes on with the next one.
    ASSERT_FALSE(section.empty()) << heading;
    EXPECT_NE(section.find(RoffText(command.usage)), std::string::npos) << heading;
    for (const Flag* flag : cli::CommandFlags(command)) {
      for (const std::string& name : flag->names) {
        // The font escapes on both sides make this a match of the whole name: a flag "--max" would
        // not be found inside "--max-keys".
        EXPECT_NE(section.find("\\fB" + RoffText(cli::FlagText(name)) + "\\fR"), std::string::npos)
            << heading << ": " << name;
      }
      EXPECT_NE(section.find(RoffText(flag->usage)), std::string::npos) << heading;
    }
  });
  EXPECT_GE(commands, 20);  // the tree's commands and the help command of each level
  for (const char* section :
       {"COPYING", "LISTING", "OUTPUT", "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(page.find(std::string(".SH ") + section + "\n"), std::string::npos) << section;
  }
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                           "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE", "AWS_CA_BUNDLE",
                           "SSL_CERT_FILE", "SSL_CERT_DIR", "RERIZAD_JOBS", "NO_COLOR",
                           "~/.aws/credentials", "~/.aws/config.json", "~/.aws/global.json"}) {
    EXPECT_NE(page.find("\\fB" + RoffText(name) + "\\fR"), std::string::npos) << name;
  }
}

// The text of the page's section ".SH name", up to the next ".SH".
std::string TopSection(const std::string& page, const std::string& name) {
  const std::string start = ".SH " + name + "\n";
  const size_t at = page.find(start);
  if (at == std::string::npos) return "";
  // Only .SH ends the text here, so the .SS subsections of a top section are part of the result,
  // unlike in Section.
  const size_t end = page.find("\n.SH ", at + start.size());
  return page.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

TEST(ManPage, SaysListingsGoToStandardErrorAndHowToPipeThem) {
  const std::string page = ManPage(BuildApp(nullptr, nullptr));
  const std::string description = Unescape(TopSection(page, "DESCRIPTION"));
  ASSERT_FALSE(description.empty());
  // Only help, version and downloaded data are on standard output.
  EXPECT_EQ(description.find("listings and downloaded data go to standard output"),
            std::string::npos);
  EXPECT_NE(description.find("listings and records included, goes to standard error"),
            std::string::npos)
      << description;
  const std::string output = Unescape(TopSection(page, "OUTPUT"));
  ASSERT_FALSE(output.empty());
  const size_t err = output.find("Standard error");
  const size_t out = output.find("Standard output");
  ASSERT_NE(err, std::string::npos);
  ASSERT_NE(out, std::string::npos);
  // The order is a precondition of the split below: with standard output first, out - err would
  // wrap around and the two halves would mean nothing.
  ASSERT_LT(err, out);
  // Each command that prints a listing or a record is named under standard
  // error, none under standard output but object get's data.
  const std::string on_err = output.substr(err, out - err);
  const std::string on_out = output.substr(out);
  for (const char* command : {"list and bucket list", "bucket info", "object info", "object put",
                              "object remove", "bucket clean", "config current", "stats"}) {
    EXPECT_NE(on_err.find(command), std::string::npos) << command;
    EXPECT_EQ(on_out.find(command), std::string::npos) << command;
  }
  EXPECT_NE(on_out.find("object get when --output is not given"), std::string::npos) << on_out;
  EXPECT_NE(output.find("rerizad bucket list vuro://photos 2>&1 | grep 2016/"), std::string::npos)
      << output;
}

TEST(ManPage, PicksUpAFlagAddedToTheTree) {
  cli::App app = BuildApp(nullptr, nullptr);
  for (Command& command : app.commands) {
    // If no command were called copy, nothing would be added and the search below would fail, so
    // the loop needs no check of its own.
    if (command.name == "copy") {
      command.flags.push_back(Flag{FlagKind::Int, {"lanes", "L"}, "how many lanes to use"});
    }
  }
  const std::string section = Section(ManPage(app), "copy, cp");
  EXPECT_NE(section.find(".TP\n\\fB\\-\\-lanes\\fR \\fInumber\\fR, \\fB\\-L\\fR \\fInumber\\fR\n"
                         "how many lanes to use. A whole number; 0 when not given.\n"),
            std::string::npos)
      << section;
}

// Splits an example command line into words: blanks separate words, single
// quotes group them.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // True once the current word has begun, even with no characters in it. That keeps an empty
  // quoted word, so "a '' b" gives three words, while a run of blanks gives none.
  bool any = false;
  for (const char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

TEST(ManPage, ExamplesAreCommandsTheTreeRuns) {
  const cli::App app = BuildApp(nullptr, nullptr);
  const std::string page = ManPage(app);
  const size_t examples = page.find(".SH EXAMPLES\n");
  ASSERT_NE(examples, std::string::npos);
  bool inside = false;
  int count = 0;
  for (const std::string& line : Lines(page.substr(examples))) {
    // Commands stand between .nf and .fi; the prose around them is passed over.
    if (line == ".nf" || line == ".fi") {
      inside = line == ".nf";
      continue;
    }
    if (!inside) continue;
    // Words before the program's name that hold "=" are environment settings, as in NAME=value,
    // and are dropped next, so that the first word left must be the program.
    std::vector<std::string> words = Words(Unescape(line));
    while (!words.empty() && words[0].find('=') != std::string::npos) words.erase(words.begin());
    ASSERT_FALSE(words.empty()) << line;
    EXPECT_EQ(words[0], app.name) << line;
    EXPECT_TRUE(cli::RunsAction(app, words)) << "not a command of the tree: " << line;
    ++count;
  }
  // Without a minimum, a page whose example blocks were gone would pass with the loop never
  // checking a line.
  EXPECT_GE(count, 4);
}

// What an action of the program's tree was given, when it ran.
struct Seen {
  bool ran = false;
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;  // the flags given, by main name
};

// Replaces every action below `command` by one that records into `seen`.
void RecordActions(Command& command, Seen* seen) {
  for (Command& sub : command.subcommands) RecordActions(sub, seen);
  // A group without an action stays without one, so the framework still treats it as a group.
  if (!command.action) return;
  // The closure holds its own copy of the flags and so does not rely on the command staying in
  // place. `seen` is a bare pointer and must outlive every run of the tree.
  const std::vector<Flag> flags = command.flags;
  command.action = [flags, seen](cli::Context& ctx) -> Error {
    seen->ran = true;
    seen->args = ctx.Args();
    for (const Flag& flag : flags) {
      // Recording under the first name makes spellings equal: "-j 8" is seen as jobs = "8".
      const std::string& name = flag.names.front();
      // Flags not given are left out, defaults included, so a test can compare the whole map with
      // just what its line sets.
      if (!ctx.Has(name)) continue;
      switch (flag.kind) {
        case FlagKind::Bool: seen->flags[name] = ctx.Bool(name) ? "true" : "false"; break;
        case FlagKind::Int: seen->flags[name] = std::to_string(ctx.Int(name)); break;
        default: seen->flags[name] = ctx.String(name); break;
      }
    }
    return nullptr;
  };
}

TEST(ManPage, ArgumentExamplesRunAsTheDescriptionSays) {
  cli::App app = BuildApp(nullptr, nullptr);
  const std::string description = Unescape(TopSection(ManPage(app), "DESCRIPTION"));
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(description.find("anywhere among its arguments"), std::string::npos) << description;
  Seen seen;
  // Must come before any Run below, as the lines include copies and a download that would
  // otherwise start the real actions.
  for (Command& command : app.commands) RecordActions(command, &seen);
  const struct {
    std::string line;  // as the page gives it
    std::vector<std::string> args;
    std::map<std::string, std::string> flags;
  } cases[] = {
      // "copies from a to b"
      {"rerizad copy a --force b", {"a", "b"}, {{"force", "true"}}},
      // "runs with 8 jobs"
      {"rerizad object get --output f vuro://b/k -j 8",
       {"vuro://b/k"},
       {{"output", "f"}, {"jobs", "8"}}},
      // "a file named -x is written after it"
      {"rerizad copy -- -x vuro://b/", {"-x", "vuro://b/"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(description.find(c.line), std::string::npos) << description;
    std::vector<std::string> argv = Words(c.line);
    // Clears the last case's record in place; the recording actions keep pointing at this same
    // object.
    seen = Seen();
    const int status = cli::Run(app, argv, cli::Output{});
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.args, c.args);
    EXPECT_EQ(seen.flags, c.flags);
  }
}

// Every "--name" the hand-written text names is a flag of the tree, so that
// the prose cannot tell of a flag that is gone or was never there.
TEST(ManPage, ProseNamesOnlyFlagsOfTheTree) {
  const cli::App app = BuildApp(nullptr, nullptr);
  const std::string page = ManPage(app);
  // One set for the whole tree: prose may name a flag of any command in any section, so this does
  // not show that the flag belongs to the command being described.
  std::set<std::string> known;
  for (const Flag* flag : cli::TopFlags())
    for (const std::string& name : flag->names) known.insert(cli::FlagText(name));
  ForEachCommand(cli::TopCommands(app), "", [&](const Command& command, const std::string&) {
    for (const Flag* flag : cli::CommandFlags(command))
      for (const std::string& name : flag->names) known.insert(cli::FlagText(name));
  });
  int named = 0;
  // COMMANDS too: the notes of copy and sync name flags of their own.
  for (const char* section : {"DESCRIPTION", "COMMANDS", "COPYING", "LISTING", "OUTPUT", "FILES",
                              "ENVIRONMENT", "EXIT STATUS"}) {
    const std::string text = Unescape(TopSection(page, section));
    ASSERT_FALSE(text.empty()) << section;
    // Needs a lower-case letter right after the two hyphens, so the bare "--" that ends the
    // options is not taken for a flag name.
    const std::regex flag_name("--[a-z][a-z0-9-]*");
    // The iterator refers to both text and flag_name, so each must be a named variable that lives
    // through the loop, not a temporary.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), flag_name);
         it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(known.count(it->str()), 1U) << section << " names " << it->str();
      ++named;
    }
  }
  // Guards against a pass with nothing checked, for instance if the hyphens were no longer
  // unescaped and the pattern matched nowhere.
  EXPECT_GT(named, 0);
}

// The paragraph on --force names every command that has the flag.
TEST(ManPage, ForceParagraphNamesEveryCommandWithTheFlag) {
  const cli::App app = BuildApp(nullptr, nullptr);
  const std::string force =
      Unescape(Section(ManPage(app), "Existing destinations and \\-\\-force"));
  ASSERT_FALSE(force.empty());
  int commands = 0;
  ForEachCommand(cli::TopCommands(app), "", [&](const Command& command, const std::string& path) {
    for (const Flag* flag : cli::CommandFlags(command)) {
      if (flag->names.front() != "force") continue;
      ++commands;
      // The path as words of its own: "object put," but not "object puts".
      EXPECT_TRUE(std::regex_search(force, std::regex("(^|[^a-z])" + path + "([^a-z]|$)")))
          << path << "\n"
          << force;
    }
  });
  // A fixed count, so giving another command the flag fails here even if the paragraph names it;
  // the number and its list are then to be updated.
  EXPECT_EQ(commands, 3);  // copy, object put, object get
}

// What the page says of the filter's patterns holds for the filter copy
// builds: a glob such as *.tmp does not compile, and the regular expressions
// given for the globs leave out the names the globs would.
TEST(ManPage, FilterPatternsActAsTheCopyingSectionSays) {
  const std::string copying = Unescape(TopSection(ManPage(BuildApp(nullptr, nullptr)), "COPYING"));
  ASSERT_FALSE(copying.empty());
  EXPECT_NE(copying.find("RE2 regular expressions, not shell globs"), std::string::npos);

  EXPECT_NE(copying.find("--exclude '*.tmp' fails"), std::string::npos) << copying;
  // The star has nothing before it to repeat, which RE2 rejects, so the filter is never built. The
  // second argument holds the exclude patterns.
  auto glob = NewFilter({}, {"*.tmp"});
  ASSERT_FALSE(glob.ok());
  EXPECT_NE(AsPatternError(glob.error()), nullptr);

  // The kept names probe the anchors. "a.tmpl" and "a.tmp/x" stay because of the $,
  // "photos/2016/a.jpg" because of the ^, and plain "2016" because the pattern wants the slash.
  const struct {
    std::string glob;
    std::string pattern;
    std::vector<std::string> left_out;
    std::vector<std::string> kept;
  } cases[] = {
      {"*.tmp", "\\.tmp$", {"a.tmp", "2016/b.tmp", ".tmp"}, {"a.tmpl", "tmp.txt", "a.tmp/x"}},
      {"2016/*", "^2016/", {"2016/a.jpg", "2016/x/y"}, {"photos/2016/a.jpg", "2016.txt", "2016"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The table row: the glob, then its pattern on the same line.
    const size_t row = copying.find("\n" + c.glob + " ");
    ASSERT_NE(row, std::string::npos) << copying;
    const std::string line = copying.substr(row + 1, copying.find('\n', row + 1) - row - 1);
    // Splitting into words ignores how many blanks pad the table's columns, but the row must hold
    // the glob and the pattern and nothing else.
    EXPECT_EQ(Words(line), (std::vector<std::string>{c.glob, c.pattern})) << line;
    EXPECT_NE(copying.find("--exclude '" + c.pattern + "'"), std::string::npos) << copying;

    // Built from the very pattern the page was just shown to print, so text and behaviour are
    // tested on the same string.
    auto filter = NewFilter({}, {c.pattern});
    ASSERT_TRUE(filter.ok()) << ErrorText(filter.error());
    for (const std::string& name : c.left_out) EXPECT_TRUE((*filter)->IsFiltered(name)) << name;
    for (const std::string& name : c.kept) EXPECT_FALSE((*filter)->IsFiltered(name)) << name;
  }
}

}  // namespace
}  // namespace rerizad::doc
