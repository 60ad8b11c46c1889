// The region catalogue as the service's config read lists it.
#pragma once

#include <vector>

#include "cmd/config.h"
#include "storage/xml.h"
#include "util/error.h"

namespace rerizad {

// The regions of a catalogue reply: the root's Regions children, in reply
// order (the root's name is not looked at). Only complete regions count: an
// element whose end tag was read, with a Name and a Host that are both
// present and not empty; the rest are passed over, so a reply cut off
// mid-way still gives the regions it listed in full. A reply that lists no
// such region (an empty body, an HTML page, only cut or partial regions) is
// an error, and the caller keeps the catalogue it has.
Result<std::vector<RegionData>> DecodeRegionCatalogue(const storage::XmlParseResult& reply);

}  // namespace rerizad
