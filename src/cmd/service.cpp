// list: the bucket catalogue of the account.
#include "cmd/service.h"

#include "storage/printer.h"

namespace rerizad {

cli::Action Service::Index(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context&) -> Error {
    storage::ListBucketsInput input;
    auto reply = client->ListBuckets(input);
    if (!reply) {
      logger->Error("s3client.ListBuckets(" + storage::FormatRecord(input) +
                    "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK");
    std::string blocks;
    if (reply->Buckets) {
      for (const storage::BucketEntry& bucket : *reply->Buckets)
        blocks += "{\n  Name:\"" + bucket.Name.value_or("") + "\"\n}\n";
    }
    logger->Raw(blocks);
    return nullptr;
  };
}

}  // namespace rerizad

namespace rerizad {

cli::Action Service::Current(Logger*) {
  return [](cli::Context&) -> Error { return NewError("config current: not available yet"); };
}
cli::Action Service::Switch(Logger*) {
  return [](cli::Context&) -> Error { return NewError("config switch: not available yet"); };
}
cli::Action Service::Use(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("config use: not available yet"); };
}
cli::Action Service::Update(storage::Client*, Logger*) {
  return [](cli::Context&) -> Error { return NewError("config update: not available yet"); };
}

}  // namespace rerizad
