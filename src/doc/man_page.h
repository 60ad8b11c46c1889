// The manual page rerizad(1) in roff (man(7) macros), made from the command
// tree: every command, alias, subcommand, flag and usage text, as the
// framework reads them (its help command, help flag and version flag
// included), around the sections the tree cannot know: the description of
// how a line is read, copying, listing, output, files, environment, exit
// status and examples.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace rerizad::doc {

// The whole page. Deterministic: the same tree gives the same bytes.
std::string ManPage(const cli::App& app);

// Plain text made safe for a roff text line or a quoted macro argument:
// backslashes, hyphens, double quotes and a leading dot or apostrophe are
// escaped, and line breaks become blanks.
std::string RoffText(std::string_view text);

}  // namespace rerizad::doc
