#include "cmd/object.h"

namespace rerizad {

cli::Action Object::Create(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Object::Show(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Object::Explore(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Object::Destroy(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}

}  // namespace rerizad
