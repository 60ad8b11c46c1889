// Start-up: logger, home directory, credentials check, configuration files,
// the storage client, the command tree; then one run of the framework.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"

namespace rerizad {

// Runs one invocation and returns the process's exit status.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace rerizad
