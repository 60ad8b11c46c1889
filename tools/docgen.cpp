// rerizad-docgen: writes the manual page or a shell completion script, made
// from the program's command tree, at build time. Not installed.
//
//   rerizad-docgen man|bash|zsh FILE
#include <cstdio>
#include <string>

#include "app/command_tree.h"
#include "doc/completion.h"
#include "doc/man_page.h"
#include "util/atomic_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: rerizad-docgen man|bash|zsh FILE\n", stderr);
    return 2;
  }
  const std::string kind = argv[1];
  // The tree's actions are bound, never called: they need no client or logger.
  const rerizad::cli::App app = rerizad::BuildApp(nullptr, nullptr);
  std::string text;
  if (kind == "man") {
    text = rerizad::doc::ManPage(app);
  } else if (kind == "bash") {
    text = rerizad::doc::BashCompletion(app);
  } else if (kind == "zsh") {
    text = rerizad::doc::ZshCompletion(app);
  } else {
    std::fprintf(stderr, "rerizad-docgen: unknown kind \"%s\" (man, bash or zsh)\n", argv[1]);
    return 2;
  }
  if (rerizad::Error err = rerizad::WriteFileAtomic(argv[2], text)) {
    std::fprintf(stderr, "rerizad-docgen: %s: %s\n", argv[2], rerizad::ErrorText(err).c_str());
    return 1;
  }
  return 0;
}
