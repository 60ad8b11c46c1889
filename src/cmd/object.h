// Actions of the single-object commands.
#pragma once

#include "cli/cli.h"
#include "log/logger.h"
#include "storage/client.h"

namespace rerizad {

struct Object {
  static cli::Action Create(storage::Client* client, Logger* logger);   // object put
  static cli::Action Show(storage::Client* client, Logger* logger);     // object get
  static cli::Action Explore(storage::Client* client, Logger* logger);  // object info
  static cli::Action Destroy(storage::Client* client, Logger* logger);  // object remove
};

}  // namespace rerizad
