#include "cmd/service.h"

namespace rerizad {

cli::Action Service::Copy(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("copy: not available yet"); };
}

}  // namespace rerizad
