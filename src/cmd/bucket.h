// Actions of the bucket commands.
#pragma once

#include "cli/cli.h"
#include "log/logger.h"
#include "storage/client.h"

namespace rerizad {

struct Bucket {
  static cli::Action Index(storage::Client* client, Logger* logger);    // bucket list
  static cli::Action Create(storage::Client* client, Logger* logger);   // bucket new
  static cli::Action Explore(storage::Client* client, Logger* logger);  // bucket info
  static cli::Action Destroy(storage::Client* client, Logger* logger);  // bucket remove
  static cli::Action Clean(storage::Client* client, Logger* logger);    // bucket clean
};

}  // namespace rerizad
