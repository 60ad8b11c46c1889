// Flag parsing over the program's real command tree. Every action is
// replaced by one that reads each of its flags, so no command reaches the
// service; whether an action ran must match what RunsAction predicts for the
// same line, and the positional arguments an action sees must stand in the
// command line in the same order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_tree.h"
#include "cli/cli.h"
#include "fuzz/fuzz_input.h"
#include "log/logger.h"

using rerizad::fuzz::Fail;

namespace {

bool action_ran = false;
std::vector<std::string> positionals;

void ReplaceActions(rerizad::cli::Command& command) {
  for (rerizad::cli::Command& sub : command.subcommands) ReplaceActions(sub);
  if (!command.action) return;
  const std::vector<rerizad::cli::Flag> flags = command.flags;
  command.action = [flags](rerizad::cli::Context& ctx) -> rerizad::Error {
    action_ran = true;
    positionals = ctx.Args();
    for (const rerizad::cli::Flag& flag : flags) {
      const std::string& name = flag.names.front();
      switch (flag.kind) {
        case rerizad::cli::FlagKind::String: ctx.String(name); break;
        case rerizad::cli::FlagKind::StringList: ctx.StringList(name); break;
        case rerizad::cli::FlagKind::Bool: ctx.Bool(name); break;
        case rerizad::cli::FlagKind::Int: ctx.Int(name); break;
      }
    }
    for (size_t i = 0; i <= ctx.Args().size(); ++i) ctx.Arg(i);
    return nullptr;
  };
}

const rerizad::cli::App& TheApp() {
  static rerizad::Logger* logger = new rerizad::Logger(::open("/dev/null", O_WRONLY), false, true);
  static const rerizad::cli::App app = [] {
    // The null client is never used, as each action bound to it is replaced before the tree is
    // handed out.
    rerizad::cli::App a = rerizad::BuildApp(nullptr, logger);
    for (rerizad::cli::Command& c : a.commands) ReplaceActions(c);
    return a;
  }();
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = rerizad::fuzz::Parts(data, size);

  std::vector<std::string> argv{"rerizad"};
  argv.insert(argv.end(), args.begin(), args.end());
  size_t printed = 0;
  rerizad::cli::Output output{[&](const std::string& s) { printed += s.size(); },
                              [&](const std::string& s) { printed += s.size(); }};
  action_ran = false;
  const int status = rerizad::cli::Run(TheApp(), argv, output);
  if (status < 0 || status > 3) Fail("unexpected exit status", std::to_string(status));
  if (action_ran) {
    // An in-order subsequence of the arguments: nothing moved, nothing added.
    auto at = args.begin();
    for (const std::string& p : positionals) {
      at = std::find(at, args.end(), p);
      if (at == args.end()) Fail("a positional argument moved or was added", p);
      ++at;
    }
  }
  if (rerizad::cli::RunsAction(TheApp(), argv) != action_ran)
    Fail("RunsAction disagrees with the run", args.empty() ? "" : args[0]);
  return 0;
}
