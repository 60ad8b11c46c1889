// A listing of a bucket walked page by page, each listed entry handed over
// in order (to add its step to a pipeline). With more than one job the next
// page is asked for while the steps of the current one run; with one,
// requests go strictly one after another, every step of a page reported
// before the next page is asked for. A listing request holds a request slot
// of the pipeline like any step, so that no more than `jobs` requests are
// ever in flight.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "storage/client.h"
#include "storage/records.h"
#include "transfer/pipeline.h"
#include "util/error.h"

namespace rerizad {

struct ListingVisitor {
  // Each listed entry, in listing order. An error stops the walk and is
  // what it returns.
  std::function<Error(const storage::ObjectEntry& entry)> entry;
  // After the entries of a page that another page follows, which starts
  // after `next_marker`. An error stops the walk. May be empty.
  std::function<Error(const std::string& next_marker)> page_done;
  // The page asked for with `input` failed (`marker_fault` false), or would
  // not move the listing forward (`marker_fault` true): a key or common
  // prefix of it that does not sort after the name before it (the marker
  // first), or a NextMarker gone on from that does not sort after the
  // marker, before any of its entries is handed over; or no marker to go on
  // from, after its entries. What it returns, the walk returns.
  std::function<Error(const storage::ListObjectsInput& input, const Error& err, bool marker_fault)>
      failed;
};

// Walks the listing that `first` asks for (its Marker, if any, where it
// starts), each page after the first starting where NextListMarker says.
// Names are taken in the order S3 lists them (UTF-8 binary: bytes compared
// as unsigned), and every page must start after all names before it, so a
// listing that cycles or goes back ends at the first page that does.
// The fault of a page of the listing of `bucket` asked for after `marker`
// that would not move the listing forward: a key, or a common prefix, that
// does not sort after the one before it in the page, the first after
// `marker`; for a truncated page of neither, a NextMarker that does not.
// Null for a page that moves forward.
Error PageGoesBack(const std::string& bucket, const std::string& marker,
                   const storage::ListObjectsOutput& page);

// Whether `name` sorts after `after` in the order S3 lists names in: UTF-8
// binary, bytes compared as unsigned.
bool SortsAfter(std::string_view name, std::string_view after);

Error WalkListing(storage::Client* client, Pipeline* pipeline,
                  const storage::ListObjectsInput& first, const ListingVisitor& visitor);

}  // namespace rerizad
