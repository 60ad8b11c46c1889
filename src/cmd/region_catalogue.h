// The region catalogue as the service's config read lists it.
#pragma once

#include <vector>

#include "cmd/config.h"
#include "storage/xml.h"
#include "util/error.h"

namespace rerizad {

// The regions of a catalogue reply: the root's Regions children, in reply
// order (the root's name is not looked at). A region counts when its element
// was read to its end tag and has a Name that is present and not empty; its
// Host is taken when present and not empty, else the region has no host
// (config switch refuses such a region, but it is listed). Elements cut off
// mid-way and nameless ones are passed over, so a reply cut off mid-way
// still gives the regions it listed in full. A reply that lists no such
// region (an empty body, an HTML page, only cut or nameless regions) is an
// error, and the caller keeps the catalogue it has.
Result<std::vector<RegionData>> DecodeRegionCatalogue(const storage::XmlParseResult& reply);

}  // namespace rerizad
