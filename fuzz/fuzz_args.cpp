// Argument rearranging and flag parsing over the program's real command
// tree. Every action is replaced by one that reads each of its flags, so no
// command reaches the service; whether an action ran must match what
// RunsAction predicts for the same line.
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

// Shared between the replaced actions and the target below; it outlives a single input, so it must
// be cleared before each run.
bool action_ran = false;

// Goes down into the subcommands first, so a group that has no action of its own still gets its
// children replaced. A command without an action stays without one, which keeps the shape
// RunsAction judges.
void ReplaceActions(rerizad::cli::Command& command) {
  for (rerizad::cli::Command& sub : command.subcommands) ReplaceActions(sub);
  if (!command.action) return;
  // The lambda holds its own copy of the flags, because the tree is returned by value and a
  // reference into this command could dangle.
  const std::vector<rerizad::cli::Flag> flags = command.flags;
  command.action = [flags](rerizad::cli::Context& ctx) -> rerizad::Error {
    action_ran = true;
    for (const rerizad::cli::Flag& flag : flags) {
      const std::string& name = flag.names.front();
      switch (flag.kind) {
        case rerizad::cli::FlagKind::String: ctx.String(name); break;
        case rerizad::cli::FlagKind::StringList: ctx.StringList(name); break;
        case rerizad::cli::FlagKind::Bool: ctx.Bool(name); break;
        case rerizad::cli::FlagKind::Int: ctx.Int(name); break;
      }
    }
    // Runs one index past the end on purpose: with two arguments it asks for 0, 1 and 2, so the
    // out-of-range case is covered too.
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

  std::vector<std::string> moved = rerizad::cli::RearrangeArgs(args);
  // Sorting copies of both lists compares them as multisets: order may change, but a dropped or
  // doubled argument shows up.
  std::vector<std::string> a = args, b = moved;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) Fail("RearrangeArgs lost or added an argument", args.empty() ? "" : args[0]);

  std::vector<std::string> argv{"rerizad"};
  argv.insert(argv.end(), args.begin(), args.end());
  size_t printed = 0;
  rerizad::cli::Output output{[&](const std::string& s) { printed += s.size(); },
                              [&](const std::string& s) { printed += s.size(); }};
  action_ran = false;
  const int status = rerizad::cli::Run(TheApp(), argv, output);
  if (status < 0 || status > 3) Fail("unexpected exit status", std::to_string(status));
  if (rerizad::cli::RunsAction(TheApp(), argv) != action_ran)
    Fail("RunsAction disagrees with the run", args.empty() ? "" : args[0]);
  return 0;
}
