// A small, table-driven command-line framework: an application record with
// a tree of commands, four kinds of flags, help screens, a help command and
// a version flag. A leaf command's flags may stand anywhere on its line, up
// to a lone "--"; its positional arguments keep the order they were typed in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/error.h"

namespace rerizad::cli {

enum class FlagKind { String, StringList, Bool, Int };

struct Flag {
  FlagKind kind;
  std::vector<std::string> names;  // first is the main name: {"help", "h"}
  std::string usage;
  // What a number flag stands for when it is not given, as help shows it.
  int64_t int_default = 0;
};

class Context;
using Action = std::function<Error(Context&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::vector<Flag> flags;
  std::vector<Command> subcommands;  // non-empty for a group
  Action action;                     // empty for a group
};

struct Author {
  std::string name;
  std::string email;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Author> authors;
  std::vector<Command> commands;
};

// Where the framework writes: help and version text to `out`, usage
// errors such as "No help topic" and action errors to `err`.
struct Output {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
};

// What a running action sees: its positional arguments and flag values.
class Context {
 public:
  Context(std::vector<std::string> args, std::map<std::string, std::vector<std::string>> values,
          std::function<void()> show_help);

  const std::vector<std::string>& Args() const { return args_; }
  // Positional argument i, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Flag values by name; an absent flag reads as "", {}, false or 0.
  std::string String(const std::string& name) const;
  std::vector<std::string> StringList(const std::string& name) const;
  bool Bool(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  // Whether the flag was given on the command line (with any value).
  bool Has(const std::string& name) const;

  // Prints the help screen of the running command to standard output.
  void ShowHelp() const { show_help_(); }

 private:
  std::vector<std::string> args_;
  std::map<std::string, std::vector<std::string>> values_;  // by main name, raw texts
  std::function<void()> show_help_;
};

// Runs the app over argv (argv[0] is the program path) and returns the exit
// status: 0 for success, help and version; 1 for an action error (its text
// is written to err on a line of its own) and for a flag error ("Incorrect
// Usage." and the help on out, the fault on a line of err); 3 for an
// unknown command or help topic.
int Run(const App& app, const std::vector<std::string>& argv, const Output& output);

// Whether Run over the same line would call a command's action, rather than
// show a help or version screen or report a usage error. Reads only the
// tree's shape and the arguments: no action is called, nothing is written.
bool RunsAction(const App& app, const std::vector<std::string>& argv);

// The command line as Run reads it, for tools that describe it (the manual
// page, shell completion). The framework adds its own help command to every
// list of commands, the help flag to every level and the version flag to the
// top: TopCommands and Subcommands end with the help command, TopFlags holds
// the help and version flags, CommandFlags a command's own flags and then
// the help flag.
std::vector<const Command*> TopCommands(const App& app);
std::vector<const Flag*> TopFlags();
std::vector<const Command*> Subcommands(const Command& group);
std::vector<const Flag*> CommandFlags(const Command& command);

// A flag's name as it is written on help screens: "--name", or "-n" for a
// one-letter name.
std::string FlagText(const std::string& name);

// Whether `command` is the framework's help command, whose argument names a
// command of its own level.
bool IsHelpCommand(const Command& command);

}  // namespace rerizad::cli
