#include "cmd/region_catalogue.h"

#include <string>

namespace rerizad {

namespace {

// The text of a child element that is present and not empty. (Inside a
// closed element every child is closed too.)
const std::string* FilledChild(const storage::XmlNode& parent, const char* name) {
  const storage::XmlNode* child = parent.Child(name);
  if (child == nullptr || child->text.empty()) return nullptr;
  return &child->text;
}

}  // namespace

Result<std::vector<RegionData>> DecodeRegionCatalogue(const storage::XmlParseResult& reply) {
  std::vector<RegionData> regions;
  for (const storage::XmlNode* node : reply.root.Children("Regions")) {
    if (!node->closed) continue;
    const std::string* name = FilledChild(*node, "Name");
    if (name == nullptr) continue;
    RegionData region;
    region.Name = *name;
    if (const std::string* host = FilledChild(*node, "Host")) region.Host = *host;
    regions.push_back(std::move(region));
  }
  if (regions.empty()) {
    std::string text = "the reply lists no region with a name";
    if (!reply.complete) text += " (not well-formed XML: " + reply.fault + ")";
    return NewError(text);
  }
  return regions;
}

}  // namespace rerizad
