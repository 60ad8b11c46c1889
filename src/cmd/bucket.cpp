#include "cmd/bucket.h"

namespace rerizad {

cli::Action Bucket::Index(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Bucket::Create(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Bucket::Explore(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Bucket::Destroy(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}
cli::Action Bucket::Clean(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("not available yet"); };
}

}  // namespace rerizad
