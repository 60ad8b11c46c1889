// stats: usage figures of the line storage class over a range of days.
#include <memory>
#include <string>
#include <vector>

#include "cmd/service.h"
#include "cmd/stats_result.h"
#include "storage/printer.h"
#include "storage/storage_error.h"

namespace rerizad {

namespace {

// The query of the stats read, as failure messages show it.
struct StatsInput {
  bool Stats = true;
  bool Line = true;
  std::string Start;
  std::string End;

  template <class F>
  void ForEachField(F&& f) const {
    f("Stats", Stats);
    f("Line", Line);
    f("Start", Start);
    f("End", End);
  }

  // Both flags travel as the text true or false. The two dates go out as they were given, so an
  // absent one is still sent as a parameter if its string is empty.
  std::vector<storage::QueryParam> Query() const {
    return {{"stats", Stats ? "true" : "false"},
            {"line", Line ? "true" : "false"},
            {"start", Start},
            {"end", End}};
  }
};

}  // namespace

cli::Action Service::Stats(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    StatsInput input;
    input.Start = ctx.String("start");
    input.End = ctx.String("end");

    // Both failure paths below end here, so a refused request and an undecodable reply are logged
    // with the same query. It captures by reference and is called only while this action runs.
    const auto fail = [&](const Error& err) {
      logger->Error("s3client.GetServiceSubresource(" + storage::FormatRecord(input) +
                    "): " + ErrorText(err));
      return err;
    };

    // The call fills this through options.reply. It is kept outside the reply so that a decoding
    // failure can still name the HTTP status and request id of the answer that caused it.
    storage::ReplyMeta meta;
    storage::CallOptions options;
    options.reply = &meta;
    auto reply = client->GetServiceSubresource(input.Query(), options);
    if (!reply) return fail(reply.error());

    StatsResult result;
    if (Error err = DecodeStatsResult(*reply, &result)) {
      return fail(std::make_shared<storage::StorageError>(
          "SerializationError", "failed to decode S3 XML response", meta.status,
          meta.headers.Get("x-amz-request-id"), err));
    }
    logger->Info("OK\n" + result.String());
    return nullptr;
  };
}

}  // namespace rerizad
