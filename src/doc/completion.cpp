/*
 * Builds each completion script as text: the command tree is flattened into tables, the tables
 * become two shell functions made of case patterns, and a walker and a shell's driver are appended
 * from templates. When the user completes a word, the driver hands the typed words to the walker,
 * which moves from level to level through the two functions and leaves its answer in shell
 * variables for the driver to turn into candidates. One prefix drawn from the program's name ties
 * the pieces together, so all of them must be filled with the same one.
 */
#include "doc/completion.h"

#include <string>
#include <utility>
#include <vector>

namespace rerizad::doc {

// Within single quotes only the quote itself is special. Each one closes the string, adds an
// escaped quote and opens the string again.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagKind;

// The prefix of every shell name the script defines: "_" and the program's
// name, with characters a shell name cannot hold turned into "_".
std::string FunctionPrefix(const cli::App& app) {
  // "my-tool" becomes "_my_tool". Only ASCII letters and digits are kept, whatever the locale.
  std::string prefix = "_";
  for (const char c : app.name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    prefix += ok ? c : '_';
  }
  return prefix;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains `from` isn't
  // replaced again. `from` must not be empty, or the loop would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The shell splits these lists at spaces again, so a name that holds a space would come apart.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// What the walker needs to know of one level of the tree.
struct LevelData {
  std::string key;                  // "" at the top, else "bucket/list"
  const char* kind = "group";       // group, leaf or help
  std::vector<std::string> cmds;    // the tree's commands and aliases
  std::vector<std::string> more;    // the help command's names
  std::vector<std::string> flags;   // every name of every flag, as written
  // Kept without dashes because the walker strips them from a typed flag before looking it up.
  std::vector<std::string> values;  // bare names of the flags that take a value
};

// One step down the tree: any of `names`, typed at level `parent`, leads to level `key`.
struct Child {
  std::string parent;
  std::vector<std::string> names;
  std::string key;
};

struct Tables {
  std::vector<LevelData> levels;
  std::vector<Child> children;
};

void AddFlags(LevelData& level, const std::vector<const Flag*>& flags) {
  // A String flag {"output", "o"} adds "--output" and "-o" to the flags, and "output" and "o" to
  // the values.
  for (const Flag* flag : flags) {
    for (const std::string& name : flag->names) {
      level.flags.push_back(cli::FlagText(name));
      if (flag->kind != FlagKind::Bool) level.values.push_back(name);
    }
  }
}

void AddCommands(LevelData& level, const std::vector<const Command*>& commands) {
  for (const Command* command : commands) {
    std::vector<std::string>& into = cli::IsHelpCommand(*command) ? level.more : level.cmds;
    into.push_back(command->name);
    into.insert(into.end(), command->aliases.begin(), command->aliases.end());
  }
}

// Records the step from the parent to this command, then the command's own level, then everything
// below it. `parent` must already have its command lists filled, because a help command copies
// them.
void AddLevel(Tables& tables, const LevelData& parent, const Command& command) {
  LevelData level;
  // The key is built from names, not aliases, so "st f" and "store fetch" both end at
  // "store/fetch".
  level.key = parent.key.empty() ? command.name : parent.key + "/" + command.name;
  tables.children.push_back({parent.key, {command.name}, level.key});
  tables.children.back().names.insert(tables.children.back().names.end(), command.aliases.begin(),
                                      command.aliases.end());
  AddFlags(level, cli::CommandFlags(command));
  if (cli::IsHelpCommand(command)) {
    // The help command's argument names a command of its own level.
    level.kind = "help";
    level.cmds = parent.cmds;
    level.more = parent.more;
    tables.levels.push_back(level);
    return;
  }
  // The tree's own subcommands decide what a leaf is; the list from cli::Subcommands can also hold
  // the help command.
  if (command.subcommands.empty()) {
    level.kind = "leaf";
    tables.levels.push_back(level);
    return;
  }
  const std::vector<const Command*> subcommands = cli::Subcommands(command);
  AddCommands(level, subcommands);
  tables.levels.push_back(level);
  // The recursion gets the local `level`, not the copy in the vector, since a reference into the
  // vector would dangle once it grows.
  for (const Command* sub : subcommands) AddLevel(tables, level, *sub);
}

Tables BuildTables(const cli::App& app) {
  Tables tables;
  // The top level keeps the empty key, which is where the walker starts.
  LevelData top;
  const std::vector<const Command*> commands = cli::TopCommands(app);
  AddCommands(top, commands);
  AddFlags(top, cli::TopFlags());
  tables.levels.push_back(top);
  for (const Command* command : commands) AddLevel(tables, top, *command);
  return tables;
}

// The two data functions: <prefix>_level sets the variables of a level,
// and <prefix>_child finds the level a word leads to from another.
std::string DataFunctions(const Tables& tables, const std::string& p) {
  std::string out;
  out += "# Sets what is known of the level of the tree with the key $1.\n";
  out += p + "_level() {\n";
  // Everything is reset before the case, so an unknown key leaves nothing over from the level
  // before.
  out += "  " + p + "_kind=group " + p + "_cmds= " + p + "_more= " + p + "_flags= " + p +
         "_values=' '\n";
  out += "  case $1 in\n";
  for (const LevelData& level : tables.levels) {
    out += "    " + ShellQuote(level.key) + ")\n";
    out += "      " + p + "_kind=" + std::string(level.kind) + "\n";
    out += "      " + p + "_cmds=" + ShellQuote(Join(level.cmds)) + "\n";
    out += "      " + p + "_more=" + ShellQuote(Join(level.more)) + "\n";
    out += "      " + p + "_flags=" + ShellQuote(Join(level.flags)) + "\n";
    // The outer spaces let the walker match whole names: in " output o " it finds " o " but not "
    // out ".
    out += "      " + p + "_values=" + ShellQuote(" " + Join(level.values) + " ") + "\n";
    out += "      ;;\n";
  }
  out += "    *) " + p + "_kind=none ;;\n";
  out += "  esac\n";
  out += "}\n\n";
  out += "# Sets " + p + "_next to the key of the level that command $2 opens below the\n";
  out += "# level $1; fails for a word that names no command there.\n";
  out += p + "_child() {\n";
  out += "  case ${1}:${2} in\n";
  for (const Child& child : tables.children) {
    std::string patterns;
    for (const std::string& name : child.names) {
      if (!patterns.empty()) patterns += "|";
      // Quoting makes the shell take a name such as "drop*" literally instead of as a pattern. The
      // aliases share one branch: 'store:fetch'|'store:f'.
      patterns += ShellQuote(child.parent + ":" + name);
    }
    out += "    " + patterns + ") " + p + "_next=" + ShellQuote(child.key) + " ;;\n";
  }
  out += "    *) return 1 ;;\n";
  out += "  esac\n";
  out += "}\n\n";
  return out;
}

// The walker, the same for both shells.
const char* const kWalker =
    R"sh(# Reads the words after the program's name, the last one being the word
# being completed, and sets @P@_offer to what fits there: commands,
# flags, files, value (a file after "--flag=" in the same word) or none;
# @P@_list holds the commands or flags.
@P@_walk() {
  local level= word name dashes=0 value=0
  @P@_level ''
  @P@_list=
  while [ $# -gt 1 ]; do
    word=$1
    shift
    if [ $value = 1 ]; then
      value=0
      continue
    fi
    if [ $dashes = 0 ]; then
      case $word in
        --)
          dashes=1
          continue
          ;;
        -?*)
          name=${word#-}
          name=${name#-}
          case $name in
            *=*) ;;
            *) case $@P@_values in *" $name "*) value=1 ;; esac ;;
          esac
          continue
          ;;
      esac
    fi
    if [ "$@P@_kind" = group ]; then
      if ! @P@_child "$level" "$word"; then
        @P@_offer=none
        return
      fi
      level=$@P@_next
      dashes=0
      @P@_level "$level"
    fi
  done
  word=$1
  case $word in
    *://*)
      # A storage URI: its names would take a request.
      @P@_offer=none
      return
      ;;
  esac
  if [ $value = 1 ]; then
    @P@_offer=files
    return
  fi
  if [ $dashes = 0 ]; then
    case $word in
      -*=*)
        name=${word%%=*}
        name=${name#-}
        name=${name#-}
        case $@P@_values in
          *" $name "*) @P@_offer=value ;;
          *) @P@_offer=none ;;
        esac
        return
        ;;
      -*)
        @P@_offer=flags
        @P@_list=$@P@_flags
        return
        ;;
    esac
  fi
  case $@P@_kind in
    leaf) @P@_offer=files ;;
    group|help)
      @P@_offer=commands
      @P@_list=$@P@_cmds
      if [ -n "$word" ] && [ -n "$@P@_more" ]; then
        @P@_list="$@P@_list $@P@_more"
      fi
      ;;
    *) @P@_offer=none ;;
  esac
}

)sh";

// The local variables are visible to the functions called from here, so the walker's answers land
// in them and not in the user's shell. The pieces "--output", "=", "a" are joined to "--output=a"
// for the walker, while `cur` stays "a", the piece that readline replaces. If the flag and value
// arrive as one word, the flag is put back in front of each file name. IFS is set to a newline to
// keep "b dir" one candidate.
const char* const kBashDriver = R"sh(@P@() {
  local @P@_kind @P@_cmds @P@_more @P@_flags @P@_values @P@_next @P@_offer @P@_list
  local cur=${COMP_WORDS[COMP_CWORD]} word i joined=0
  local -a args=()
  # Readline breaks "--flag=value" at the "=" and "vuro://b" at the ":":
  # join the pieces again.
  for ((i = 1; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((${#args[@]})); then
      if [[ $word == : || ($word == = && ${args[-1]} == -* && ${args[-1]} != *=*) ]]; then
        args[-1]+=$word
        joined=1
        continue
      fi
      if ((joined)); then
        args[-1]+=$word
        joined=0
        continue
      fi
    fi
    args+=("$word")
  done
  @P@_walk "${args[@]}"
  COMPREPLY=()
  case $@P@_offer in
    commands | flags)
      COMPREPLY=($(compgen -W "$@P@_list" -- "$cur"))
      ;;
    files | value)
      local prefix=
      if [[ $@P@_offer == value ]]; then
        if [[ $cur == = ]]; then
          cur=
        elif [[ $cur == -*=* ]]; then
          prefix=${cur%%=*}=
          cur=${cur#*=}
        fi
      fi
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$cur"))
      if [[ -n $prefix ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      fi
      ;;
  esac
  return 0
}

complete -F @P@ @NAME@
)sh";

// The quoted (@) keeps empty words, so an empty word under the cursor still reaches the walker.
// zsh doesn't split a plain variable, hence the "=" in the list's expansion. For "--flag=value",
// compset takes the part up to "=" out of the matching before files are offered. The last line
// runs the function just defined, because zsh executes the file's body to complete a word.
const char* const kZshDriver = R"sh(@P@() {
  local @P@_kind @P@_cmds @P@_more @P@_flags @P@_values @P@_next @P@_offer @P@_list
  @P@_walk "${(@)words[2,CURRENT]}"
  case $@P@_offer in
    commands|flags) compadd -- ${=@P@_list} ;;
    value)
      compset -P '*='
      _files
      ;;
    files) _files ;;
  esac
}

@P@ "$@"
)sh";

// A template with its placeholders filled in: @P@ by the prefix of the
// script's shell names, @NAME@ by the program's name as a shell word.
std::string Fill(const cli::App& app, std::string text) {
  // The program's name goes in last, so a name that happened to contain "@P@" would stay as it is.
  text = ReplaceAll(std::move(text), "@P@", FunctionPrefix(app));
  return ReplaceAll(std::move(text), "@NAME@", ShellQuote(app.name));
}

}  // namespace

std::string BashCompletion(const cli::App& app) {
  std::string out = "# bash completion for " + app.name + ", made from its command tree.\n\n";
  out += DataFunctions(BuildTables(app), FunctionPrefix(app));
  // The walker calls the two data functions by name, so they must carry the prefix that Fill puts
  // in here.
  out += Fill(app, kWalker);
  out += Fill(app, kBashDriver);
  return out;
}

std::string ZshCompletion(const cli::App& app) {
  // This has to be the first line, as zsh's completion system looks there for the command a file
  // serves.
  std::string out = "#compdef " + app.name + "\n";
  out += "# zsh completion for " + app.name + ", made from its command tree.\n\n";
  out += DataFunctions(BuildTables(app), FunctionPrefix(app));
  out += Fill(app, kWalker);
  out += Fill(app, kZshDriver);
  return out;
}

}  // namespace rerizad::doc
