#include "cmd/service.h"

namespace rerizad {

cli::Action Service::Stats(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("stats: not available yet"); };
}

}  // namespace rerizad
