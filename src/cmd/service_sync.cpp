#include "cmd/service.h"

namespace rerizad {

cli::Action Service::Sync(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("sync: not available yet"); };
}

}  // namespace rerizad
