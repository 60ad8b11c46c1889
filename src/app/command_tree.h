// The application record and its command tree, with every command's action
// bound to the shared storage client and console logger.
#pragma once

#include "cli/cli.h"
#include "log/logger.h"
#include "storage/client.h"

namespace rerizad {

cli::App BuildApp(storage::Client* client, Logger* logger);

}  // namespace rerizad
