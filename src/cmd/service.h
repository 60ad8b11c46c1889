// Actions of the service-wide commands: the config group, list, copy, sync
// and stats. Each method builds the action of one command.
#pragma once

#include "cli/cli.h"
#include "log/logger.h"
#include "storage/client.h"

namespace rerizad {

struct Service {
  static cli::Action Index(storage::Client* client, Logger* logger);   // list
  static cli::Action Current(Logger* logger);                          // config current
  static cli::Action Switch(Logger* logger);                           // config switch
  static cli::Action Use(storage::Client* client, Logger* logger);     // config use
  static cli::Action Update(storage::Client* client, Logger* logger);  // config update
  static cli::Action Copy(storage::Client* client, Logger* logger);    // copy
  static cli::Action Sync(storage::Client* client, Logger* logger);    // sync
  static cli::Action Stats(storage::Client* client, Logger* logger);   // stats
};

}  // namespace rerizad
