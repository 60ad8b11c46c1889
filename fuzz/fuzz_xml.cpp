// Every XML reply decoder: the expat tree, the listing, bucket list, copy,
// error and stats replies, the region catalogue, the paging marker,
// and the printing of whatever they decoded.
#include <string>

#include "cmd/region_catalogue.h"
#include "cmd/stats_result.h"
#include "fuzz/fuzz_input.h"
#include "storage/decode.h"
#include "storage/listing.h"
#include "storage/printer.h"
#include "storage/xml.h"

using rerizad::fuzz::Fail;
namespace storage = rerizad::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rerizad::fuzz::Text(data, size);
  // The tree is passed to the decoders even when the parse is incomplete, so they must cope with a
  // partial root.
  storage::XmlParseResult parsed = storage::ParseXml(text);
  if (!parsed.complete && parsed.fault.empty()) Fail("incomplete parse without a fault", text);
  const storage::XmlNode& root = parsed.root;

  if (auto buckets = storage::DecodeListBuckets(root)) storage::FormatRecord(*buckets);
  if (auto page = storage::DecodeListObjects(root)) {
    storage::FormatRecord(*page);
    // Changes the page in place and must run before the check below; the marker step after it then
    // sees the decoded names too.
    storage::DecodeUrlEncodedNames(*page);
    if (page->EncodingType && *page->EncodingType == "url") Fail("url names left encoded", text);
    // A reply without a marker is treated as one with an empty marker.
    const std::string current = page->Marker.value_or("");
    if (auto next = storage::NextListMarker(*page, current)) {
      // Only a truncated page has to move on: a caller that follows an unchanged marker would ask
      // for the same page again and again.
      if (page->IsTruncated.value_or(false) && *next == current)
        Fail("a truncated page's next marker does not move on", text);
    }
  }
  if (auto copy = storage::DecodeCopyObject(root, storage::Headers{})) storage::FormatRecord(*copy);

  storage::ErrorDocument doc;
  storage::DecodeErrorDocument(root, &doc);

  rerizad::StatsResult stats;
  // This decoder returns an error, so the negated test is the success branch, unlike the
  // optional-style results above.
  if (!rerizad::DecodeStatsResult(parsed, &stats)) {
    if (!parsed.complete) Fail("stats decoded from a broken document", text);
    stats.String();
  }

  if (auto regions = rerizad::DecodeRegionCatalogue(parsed)) {
    if (regions->empty()) Fail("an empty region catalogue accepted", text);
    for (const rerizad::RegionData& region : *regions) {
      // Each field is tested for presence before it is dereferenced, so the order within each pair
      // matters.
      if (!region.Name || region.Name->empty() || !region.Host || region.Host->empty())
        Fail("a region without a name or a host accepted", text);
    }
  }
  return 0;
}
