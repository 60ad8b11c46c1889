// sync: declared with its flags, but only warns.
#include "cmd/service.h"

namespace rerizad {

cli::Action Service::Sync(storage::Client*, Logger* logger) {
  return [logger](cli::Context&) -> Error {
    logger->Warn("Not Implemented!");
    return nullptr;
  };
}

}  // namespace rerizad
