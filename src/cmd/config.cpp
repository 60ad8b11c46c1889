// config.json: S3Config's members, decoded by the rules of config_file.h
// and written in field order.
#include "cmd/config.h"

#include "cmd/config_file.h"

namespace rerizad {

namespace config_json {

Error DecodeMembers(const JsonValue& doc, S3Config* c) {
  static const char* const kKeys[] = {"endpoint", "region",     "bucket",    "auditlog",
                                      "debug",    "created_at", "updated_at"};
  if (doc.kind == JsonKind::Null) return nullptr;
  if (doc.kind != JsonKind::Object) return TopLevelMismatch(doc, "cmd.S3Config");
  Decoder d;
  for (const auto& [key, v] : doc.members) {
    switch (MatchField(key, kKeys)) {
      case 0: DecodeText(d, v, &c->Endpoint, "S3Config", "endpoint"); break;
      case 1: DecodeText(d, v, &c->Region, "S3Config", "region"); break;
      case 2: DecodeText(d, v, &c->Bucket, "S3Config", "bucket"); break;
      case 3: DecodeText(d, v, &c->Auditlog, "S3Config", "auditlog"); break;
      case 4: DecodeBool(d, v, &c->Debug, "S3Config", "debug"); break;
      case 5:
        if (Error err = DecodeTime(v, &c->CreatedAt)) return err;
        break;
      case 6:
        if (Error err = DecodeTime(v, &c->UpdatedAt)) return err;
        break;
      default: break;
    }
  }
  return d.first();
}

}  // namespace config_json

Result<std::string> S3Config::Encode() const {
  return config_json::EncodeRecord(CreatedAt, UpdatedAt, [this](config_json::ObjectWriter& object) {
    object.Member("endpoint", config_json::JsonString(Endpoint));
    object.Member("region", config_json::JsonString(Region));
    object.Member("bucket", config_json::JsonString(Bucket));
    object.Member("auditlog", config_json::JsonString(Auditlog));
    object.Member("debug", Debug ? "true" : "false");
  });
}

}  // namespace rerizad
