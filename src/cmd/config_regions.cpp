// global.json: VuroConfig's members (the region catalogue), decoded by the
// rules of config_file.h and written in field order, and the lookup of a
// region's host.
#include "cmd/config.h"

#include <utility>
#include <vector>

#include "cmd/config_file.h"

namespace rerizad {

namespace config_json {

namespace {

RegionData DecodeRegion(Decoder& d, const JsonValue& v) {
  static const char* const kKeys[] = {"name", "host"};
  RegionData region;
  if (v.kind == JsonKind::Null) return region;
  if (v.kind != JsonKind::Object) {
    d.Mismatch(v, "VuroConfig", "regions", "cmd.RegionData");
    return region;
  }
  for (const auto& [key, value] : v.members) {
    switch (MatchField(key, kKeys)) {
      case 0: DecodeOptionalText(d, value, &region.Name, "RegionData", "regions.name"); break;
      case 1: DecodeOptionalText(d, value, &region.Host, "RegionData", "regions.host"); break;
      default: break;
    }
  }
  return region;
}

std::string EncodeRegions(const std::vector<RegionData>& regions) {
  if (regions.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < regions.size(); ++i) {
    out.append(i == 0 ? "\n" : ",\n");
    out.append(8, ' ');
    ObjectWriter region(&out, 2);
    region.Member("name", JsonOptionalString(regions[i].Name));
    region.Member("host", JsonOptionalString(regions[i].Host));
    region.Close();
  }
  out.append("\n    ]");
  return out;
}

}  // namespace

Error DecodeMembers(const JsonValue& doc, VuroConfig* c) {
  static const char* const kKeys[] = {"regions", "created_at", "updated_at"};
  if (doc.kind == JsonKind::Null) return nullptr;
  if (doc.kind != JsonKind::Object) return TopLevelMismatch(doc, "cmd.VuroConfig");
  Decoder d;
  for (const auto& [key, v] : doc.members) {
    switch (MatchField(key, kKeys)) {
      case 0:
        if (v.kind == JsonKind::Null) {
          c->Regions.clear();
        } else if (v.kind == JsonKind::Array) {
          std::vector<RegionData> regions;
          regions.reserve(v.items.size());
          for (const JsonValue& item : v.items) regions.push_back(DecodeRegion(d, item));
          c->Regions = std::move(regions);
        } else {
          d.Mismatch(v, "VuroConfig", "regions", "[]cmd.RegionData");
        }
        break;
      case 1:
        if (Error err = DecodeTime(v, &c->CreatedAt)) return err;
        break;
      case 2:
        if (Error err = DecodeTime(v, &c->UpdatedAt)) return err;
        break;
      default: break;
    }
  }
  return d.first();
}

}  // namespace config_json

Result<std::string> VuroConfig::Encode() const {
  return config_json::EncodeRecord(CreatedAt, UpdatedAt, [this](config_json::ObjectWriter& object) {
    object.Member("regions", config_json::EncodeRegions(Regions));
  });
}

std::string VuroConfig::HostByRegion(const std::string& name) const {
  for (const RegionData& region : Regions)
    if (region.Name && *region.Name == name) return region.Host.value_or("");
  if (Regions.empty()) return "";
  return Regions.front().Host.value_or("");
}

}  // namespace rerizad
