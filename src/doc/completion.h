// Shell completion scripts for bash and zsh, made from the command tree as
// the framework reads it. They complete command names and aliases level by
// level, the flags of the command being typed (long "--name" and short "-x"
// forms), and file names after a flag that takes a value and for a command's
// arguments. Storage URIs are not completed: that would need a request.
//
// Both scripts share one walker, written in the part of the shell language
// that bash and zsh read alike; each shell then has its own small driver.
// The framework's help command is offered once its first letter is typed, so
// that a bare Tab lists the tree's own commands.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace rerizad::doc {

// A bash script that defines the completion function and binds it to the
// program's name with `complete -F`; for share/bash-completion/completions.
std::string BashCompletion(const cli::App& app);

// A zsh completion function file ("#compdef <name>"); for a folder of
// $fpath such as share/zsh/vendor-completions, as _<name>.
std::string ZshCompletion(const cli::App& app);

// `text` as one shell word in single quotes, read the same by bash and zsh.
std::string ShellQuote(std::string_view text);

}  // namespace rerizad::doc
