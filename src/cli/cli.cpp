/*
 * Walks a command line down a tree of commands and either calls one action or prints a help
 * screen, an error or the version. Run and RunsAction both hand the arguments to Runner::Top,
 * which reads the program's flags and passes the rest to Dispatch. Dispatch picks a command and
 * goes on to Group, which comes back to Dispatch one level deeper, or to Leaf, which gives the
 * action a Context with the parsed values. Values are keyed by a flag's first name from parsing to
 * lookup. The status is 0 for success or requested help, 1 for a flag error or a failed action,
 * and 3 for an unknown command.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/flag_value.h"
#include "util/path.h"

namespace rerizad::cli {

Context::Context(std::vector<std::string> args,
                 std::map<std::string, std::vector<std::string>> values,
                 std::function<void()> show_help)
    : args_(std::move(args)), values_(std::move(values)), show_help_(std::move(show_help)) {}

// A repeated flag gives its last value. An absent flag and an empty value both give an empty
// string; Has tells them apart, being true for "--prefix=".
std::string Context::String(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> Context::StringList(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>() : it->second;
}

// ReadFlag has already reduced the value to "true" or "false". An absent flag reads as false, as
// "--force=false" does, though Has is true for the latter.
bool Context::Bool(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return false;
  return ParseBoolText(it->second.back()).value_or(false);
}

int64_t Context::Int(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return 0;
  return ParseIntText(it->second.back()).value_or(0);
}

bool Context::Has(const std::string& name) const {
  auto it = values_.find(name);
  return it != values_.end() && !it->second.empty();
}

namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// The flag lists hold pointers to this object, so it has to be one static instance that outlives
// them.
const Flag& HelpFlag() {
  static const Flag flag{FlagKind::Bool, {"help", "h"}, "show help"};
  return flag;
}

const Flag& VersionFlag() {
  static const Flag flag{FlagKind::Bool, {"version", "v"}, "print the version"};
  return flag;
}

// With no subcommands it is dispatched as a leaf, and Leaf hands it to HelpAction instead of
// looking for an action.
const Command& HelpCommand() {
  static const Command command{"help", {"h"}, "Shows a list of commands or help for one command",
                               {},     {},    {}};
  return command;
}

}  // namespace

// Compares addresses, not names: a copy of the help command, or an application command that
// happens to be called "help", is not recognised.
bool IsHelpCommand(const Command& command) { return &command == &HelpCommand(); }

// The pointers lead into app.commands, so the application must stay alive and unchanged while they
// are used. The help command stands last, so an application command with the same name or alias is
// found first.
std::vector<const Command*> TopCommands(const App& app) {
  std::vector<const Command*> commands;
  for (const Command& command : app.commands) commands.push_back(&command);
  commands.push_back(&HelpCommand());
  return commands;
}

std::vector<const Flag*> TopFlags() { return {&HelpFlag(), &VersionFlag()}; }

std::vector<const Command*> Subcommands(const Command& group) {
  std::vector<const Command*> commands;
  for (const Command& command : group.subcommands) commands.push_back(&command);
  commands.push_back(&HelpCommand());
  return commands;
}

// The help flag comes after the command's own flags, so a command that defines "h" itself takes
// that name over.
std::vector<const Flag*> CommandFlags(const Command& command) {
  std::vector<const Flag*> flags;
  for (const Flag& flag : command.flags) flags.push_back(&flag);
  flags.push_back(&HelpFlag());
  return flags;
}

// Gives "--jobs" for "jobs" and "-j" for "j". This is only the displayed form: the parser accepts
// one or two dashes before either.
std::string FlagText(const std::string& name) { return (name.size() >= 2 ? "--" : "-") + name; }

namespace {

// The key in Values, so every alias of a flag shares one slot.
std::string MainName(const Flag& flag) {
  return flag.names.empty() ? std::string() : flag.names[0];
}

struct Parsed {
  Values values;
  std::vector<std::string> rest;
};

const Flag* FindFlag(const std::vector<const Flag*>& flags, const std::string& name) {
  for (const Flag* flag : flags) {
    if (std::find(flag->names.begin(), flag->names.end(), name) != flag->names.end()) return flag;
  }
  return nullptr;
}

// Where the positional arguments of a level may stand.
enum class Positionals {
  kAfterFlags,  // flags end at the first argument that is not one (a group's line)
  kAnywhere,    // flags are read wherever they stand (a leaf command's line)
};

// Reads the flag argument `arg` ("-name" or "--name", either with
// "=value") into `values`. A flag that takes a value and has none after "="
// takes the argument at `*next`, which then moves past it.
Error ReadFlag(const std::vector<const Flag*>& flags, const std::vector<std::string>& args,
               const std::string& arg, size_t* next, Values* values) {
  // ParseFlags passes only arguments of two or more characters, so arg[1] exists. The whole
  // remainder is one name: "-rf" is looked up as a flag "rf", not as "-r" and "-f".
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  // Refuses forms such as "---x" and "--=x", where no name is left once the dashes are gone.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return NewError("bad flag syntax: " + arg);
  }
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "--key=a=b" gives the name "key" and the value "a=b". The value
  // has to be copied before the name is cut short.
  if (const size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  const Flag* flag = FindFlag(flags, name);
  if (flag == nullptr) return NewError("flag provided but not defined: -" + name);
  std::vector<std::string>& slot = (*values)[MainName(*flag)];
  // A switch never takes the next argument: in "--force false" the word "false" is left over as a
  // positional argument, and only "--force=false" turns the switch off.
  if (flag->kind == FlagKind::Bool) {
    bool on = true;
    if (has_value) {
      const std::optional<bool> b = ParseBoolText(value);
      if (!b) return NewError("invalid boolean value \"" + value + "\" for -" + name);
      on = *b;
    }
    // Storing one spelling of each state lets HelpRequested and the version check compare with
    // "true" directly.
    slot = {on ? "true" : "false"};
    return nullptr;
  }
  // The next argument is taken whatever it looks like, so "--prefix --force" sets the prefix to
  // "--force". Moving *next keeps ParseFlags from reading that argument again. An empty value
  // after "=" counts as given and takes nothing.
  if (!has_value && *next < args.size()) {
    value = args[(*next)++];
    has_value = true;
  }
  if (!has_value) return NewError("flag needs an argument: -" + name);
  switch (flag->kind) {
    case FlagKind::Int:
      // Only the check happens here; the text itself is stored, and Context::Int converts it
      // again.
      if (!ParseIntText(value)) {
        return NewError("invalid value \"" + value + "\" for flag -" + name);
      }
      slot = {value};
      break;
    // The one kind that appends; the others overwrite, so "-j 2 --jobs 4" leaves just "4".
    case FlagKind::StringList: slot.push_back(value); break;
    default: slot = {value}; break;
  }
  return nullptr;
}

// One pass over `args`: flags are read up to and including a lone "--";
// everything after it is positional, and so is a lone "-". With kAfterFlags
// the first argument that is not a flag ends the flags too; with kAnywhere
// such an argument is a positional one and the flags after it are still
// read. Positional arguments keep the order in which they stand.
Result<Parsed> ParseFlags(const std::vector<const Flag*>& flags,
                          const std::vector<std::string>& args,
                          Positionals positionals = Positionals::kAfterFlags) {
  Parsed parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      // Leaves i on this argument, so the insert after the loop keeps it and everything behind it,
      // flags included, for the next level to read.
      if (positionals == Positionals::kAfterFlags) break;
      parsed.rest.push_back(arg);
      ++i;
      continue;
    }
    // Must move on before ReadFlag, which takes i as the place of a possible value. It also drops
    // "--" itself from the positional arguments.
    ++i;
    if (arg == "--") break;
    if (Error err = ReadFlag(flags, args, arg, &i, &parsed.values)) return err;
  }
  // With kAnywhere, "a --force b -- -x" has collected "a" and "b" by now, and this adds "-x".
  // Without a "--" the loop has reached the end and nothing is added.
  parsed.rest.insert(parsed.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

// The last use wins, so "--help --help=false" asks for no help.
bool HelpRequested(const Values& values) {
  auto it = values.find(MainName(HelpFlag()));
  return it != values.end() && !it->second.empty() && it->second.back() == "true";
}

// ---- Help screens ----

std::string RStrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Width in characters of UTF-8 text.
size_t TextWidth(const std::string& s) {
  // Skips the continuation bytes of UTF-8, those of the form 10xxxxxx, so a two-byte letter counts
  // once. Padding by byte count would push its row out of line.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

using Row = std::pair<std::string, std::string>;

// Two-column rows: the second column starts two blanks after the widest
// first column.
std::vector<std::string> AlignRows(const std::vector<Row>& rows, size_t indent) {
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, TextWidth(row.first));
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    std::string line = std::string(indent, ' ') + row.first;
    // The width is the maximum over all rows, so this unsigned subtraction cannot wrap. With first
    // columns of 5 and 3 characters, the rows get 2 and 4 blanks.
    line += std::string(width - TextWidth(row.first) + 2, ' ');
    line += row.second;
    // Without the strip, a row with an empty second column would end in its padding.
    lines.push_back(RStrip(std::move(line)));
  }
  return lines;
}

struct Section {
  std::string header;
  std::vector<std::string> lines;
};

std::string Render(const std::vector<Section>& sections) {
  std::string text;
  for (const Section& section : sections) {
    // Puts a blank line between sections but none before the first.
    if (!text.empty()) text += "\n";
    text += section.header + "\n";
    for (const std::string& line : section.lines) text += line + "\n";
  }
  return text;
}

std::string Indented(const std::string& text) { return RStrip("   " + text); }

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// For the jobs flag this gives "--jobs value, -j value" with "(default: 1)" after its usage.
// Switches show neither a value nor a default.
Row FlagRow(const Flag& flag) {
  std::vector<std::string> names;
  for (const std::string& name : flag.names) {
    std::string shown = FlagText(name);
    if (flag.kind != FlagKind::Bool) shown += " value";
    names.push_back(std::move(shown));
  }
  std::string usage = flag.usage;
  if (flag.kind == FlagKind::Int) usage += " (default: " + std::to_string(flag.int_default) + ")";
  return {Join(names, ", "), usage};
}

std::vector<std::string> FlagLines(const std::vector<const Flag*>& flags) {
  std::vector<Row> rows;
  rows.reserve(flags.size());
  for (const Flag* flag : flags) rows.push_back(FlagRow(*flag));
  return AlignRows(rows, 3);
}

std::vector<std::string> CommandLines(const std::vector<const Command*>& commands) {
  std::vector<Row> rows;
  for (const Command* command : commands) {
    std::vector<std::string> names{command->name};
    names.insert(names.end(), command->aliases.begin(), command->aliases.end());
    rows.emplace_back(Join(names, ", "), command->usage);
  }
  return AlignRows(rows, 5);
}

// Lists only the flags the command defines, so the built-in help flag is not shown although Leaf
// accepts it.
std::string CommandHelpText(const Command& command, const std::string& path) {
  std::vector<Section> sections;
  sections.push_back({"NAME:", {Indented(path + " - " + command.usage)}});
  std::string usage = path;
  if (!command.flags.empty()) usage += " [command options]";
  usage += IsHelpCommand(command) ? " [command]" : " [arguments...]";
  sections.push_back({"USAGE:", {Indented(usage)}});
  if (!command.flags.empty()) {
    std::vector<const Flag*> flags;
    for (const Flag& flag : command.flags) flags.push_back(&flag);
    sections.push_back({"OPTIONS:", FlagLines(flags)});
  }
  return Render(sections);
}

// A place in the tree that holds commands: the application itself, or a
// group with its path.
struct Level {
  // Also decides what AppHelpText shows: the application's name, usage and authors, or the group's
  // path and usage.
  const Command* group = nullptr;  // null at the top
  std::string path;
  std::vector<const Command*> commands;  // the help command last
  std::vector<const Flag*> flags;        // the help flag included
};

// Carries one walk over one command line. It keeps references to the application and the output,
// so both must outlive it, and reached_action_ is never reset, so each line needs a new Runner.
class Runner {
 public:
  // With `probe` set, the runner walks the line as a run would but stops
  // where an action would be called, and records that it got there.
  Runner(const App& app, std::string prog, const Output& output, bool probe = false)
      : app_(app), prog_(std::move(prog)), output_(output), probe_(probe) {}

  // Has a meaning only after Top in probe mode; a real run leaves it false even when an action was
  // called.
  bool ReachedAction() const { return reached_action_; }

  int Top(const std::vector<std::string>& args) {
    Level level;
    level.path = prog_;
    level.commands = TopCommands(app_);
    level.flags = TopFlags();

    // Flags end at the command's name here, so in "copy -r a b" the "-r" is left for copy to
    // interpret.
    Result<Parsed> parsed = ParseFlags(level.flags, args);
    if (!parsed) {
      return IncorrectUsage(parsed.error(), [this, &level] { Out(AppHelpText(level)); });
    }
    // Tested before the version flag, so a line with both shows the help.
    if (HelpRequested(parsed->values)) {
      Out(AppHelpText(level));
      return 0;
    }
    if (auto it = parsed->values.find(MainName(VersionFlag()));
        it != parsed->values.end() && !it->second.empty() && it->second.back() == "true") {
      Out(app_.name + " version " + app_.version + "\n");
      return 0;
    }
    return Dispatch(level, parsed->rest, [this, &level] { Out(AppHelpText(level)); });
  }

 private:
  void Out(const std::string& text) const {
    // An Output may have no functions set; RunsAction relies on this to walk without printing.
    if (output_.out) output_.out(text);
  }
  void Err(const std::string& text) const {
    if (output_.err) output_.err(text);
  }

  // A flag error: the notice and the help of the level on standard output,
  // the fault itself on a line of standard error; the action does not run.
  int IncorrectUsage(const Error& fault, const std::function<void()>& show_help) const {
    Out("Incorrect Usage.\n\n");
    show_help();
    Err(ErrorText(fault) + "\n");
    return 1;
  }

  int NoHelpTopic(const std::string& name) const {
    Err("No help topic for '" + name + "'\n");
    return 3;
  }

  // Matches full names and aliases only, and the first match in tree order wins.
  static const Command* FindCommand(const Level& level, const std::string& name) {
    for (const Command* command : level.commands) {
      if (command->name == name) return command;
      const auto& aliases = command->aliases;
      if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) return command;
    }
    return nullptr;
  }

  // Picks the command named by the first argument of a level and runs it;
  // with no argument, shows the level's own help.
  int Dispatch(const Level& level, const std::vector<std::string>& args,
               const std::function<void()>& show_level_help) {
    if (args.empty()) {
      show_level_help();
      return 0;
    }
    const Command* command = FindCommand(level, args[0]);
    if (command == nullptr) return NoHelpTopic(args[0]);
    // Built from the main name, so help reached through "rm" is titled "remove".
    const std::string path = level.path + " " + command->name;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Subcommands take precedence over an action: a command that had both would be handled as a
    // group.
    if (!command->subcommands.empty()) return Group(*command, path, rest);
    return Leaf(level, *command, path, rest);
  }

  int Group(const Command& group, const std::string& path, const std::vector<std::string>& args) {
    Level level;
    level.group = &group;
    level.path = path;
    level.commands = Subcommands(group);
    level.flags = CommandFlags(group);

    Result<Parsed> parsed = ParseFlags(level.flags, args);
    if (!parsed) {
      return IncorrectUsage(parsed.error(), [this, &level] { Out(GroupHelpText(level)); });
    }
    if (HelpRequested(parsed->values)) {
      Out(GroupHelpText(level));
      return 0;
    }
    // Only the positional arguments go down. Values of the group's own flags stay behind, so a
    // subcommand's Context does not hold them.
    return Dispatch(level, parsed->rest, [this, &level] { Out(GroupHelpText(level)); });
  }

  int Leaf(const Level& level, const Command& command, const std::string& path,
           const std::vector<std::string>& args) {
    const std::vector<const Flag*> flags = CommandFlags(command);

    // Used here and also given to the Context. It owns its copy of the path but refers to the
    // command and this Runner, so an action must not keep it after the run.
    auto show_help = [this, &command, path] { Out(CommandHelpText(command, path)); };
    // Reads flags after positional arguments too, so "copy a b --force" works.
    Result<Parsed> parsed = ParseFlags(flags, args, Positionals::kAnywhere);
    if (!parsed) return IncorrectUsage(parsed.error(), show_help);
    if (HelpRequested(parsed->values)) {
      show_help();
      return 0;
    }
    // Has to come before the test for an action, since the help command has none and would only
    // show its own help.
    if (IsHelpCommand(command)) return HelpAction(level, parsed->rest);
    if (!command.action) {
      show_help();
      return 0;
    }
    // Reached only after the flags parsed without error and no help was asked for, so "copy
    // --bogus" or "copy --help" does not count as running an action.
    if (probe_) {
      reached_action_ = true;
      return 0;
    }
    Context context(std::move(parsed->rest), std::move(parsed->values), show_help);
    const Error err = command.action(context);
    if (!err) return 0;
    const std::string text = ErrorText(err);
    // An error with empty text prints nothing but still ends with status 1.
    if (!text.empty()) Err(text + "\n");
    return 1;
  }

  // The help command: the level's application-style help, or the command
  // help of the named command of that level.
  int HelpAction(const Level& level, const std::vector<std::string>& args) {
    if (args.empty()) {
      Out(AppHelpText(level));
      return 0;
    }
    // Looks only at the level where help was called and only at the first name: "help object put"
    // describes object, while "object help put" describes put.
    const Command* target = FindCommand(level, args[0]);
    if (target == nullptr) return NoHelpTopic(args[0]);
    Out(CommandHelpText(*target, level.path + " " + target->name));
    return 0;
  }

  // Serves the top level and also "help" inside a group, whereas the group's "--help" flag shows
  // GroupHelpText.
  std::string AppHelpText(const Level& level) const {
    std::vector<Section> sections;
    const std::string name = level.group ? level.path : app_.name;
    const std::string usage = level.group ? level.group->usage : app_.usage;
    sections.push_back({"NAME:", {Indented(name + " - " + usage)}});
    sections.push_back(
        {"USAGE:",
         {Indented(level.path + " [global options] command [command options] [arguments...]")}});
    if (!app_.version.empty()) sections.push_back({"VERSION:", {Indented(app_.version)}});
    if (!level.group && !app_.authors.empty()) {
      Section authors{"AUTHOR(S):", {}};
      for (const Author& author : app_.authors) {
        std::string line = "   " + author.name;
        if (!author.email.empty()) line += " <" + author.email + ">";
        authors.lines.push_back(line + " ");
      }
      sections.push_back(std::move(authors));
    }
    sections.push_back({"COMMANDS:", CommandLines(level.commands)});
    sections.push_back({"GLOBAL OPTIONS:", FlagLines(level.flags)});
    return Render(sections);
  }

  // Reads level.group without a null check, so it is only for levels built by Group.
  static std::string GroupHelpText(const Level& level) {
    std::vector<Section> sections;
    sections.push_back({"NAME:", {Indented(level.path + " - " + level.group->usage)}});
    sections.push_back(
        {"USAGE:", {Indented(level.path + " command [command options] [arguments...]")}});
    sections.push_back({"COMMANDS:", CommandLines(level.commands)});
    sections.push_back({"OPTIONS:", FlagLines(level.flags)});
    return Render(sections);
  }

  const App& app_;
  std::string prog_;
  const Output& output_;
  bool probe_ = false;
  bool reached_action_ = false;
};

std::string ProgramName(const App& app, const std::vector<std::string>& argv) {
  // "/usr/bin/rerizad" is shown as "rerizad"; the application's name stands in when there is no
  // program name.
  return argv.empty() || argv[0].empty() ? app.name : BaseName(argv[0]);
}

std::vector<std::string> Arguments(const std::vector<std::string>& argv) {
  // An empty argv gives an empty range, because begin() + 1 would then lie past the end.
  return std::vector<std::string>(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
}

}  // namespace

int Run(const App& app, const std::vector<std::string>& argv, const Output& output) {
  Runner runner(app, ProgramName(app, argv), output);
  return runner.Top(Arguments(argv));
}

// Takes the same walk as Run, so the two answer alike about commands, flags and help. The probe
// stops before the call, so the actions may be bound to a null client.
bool RunsAction(const App& app, const std::vector<std::string>& argv) {
  const Output silent;
  Runner runner(app, ProgramName(app, argv), silent, /*probe=*/true);
  runner.Top(Arguments(argv));
  return runner.ReachedAction();
}

}  // namespace rerizad::cli
