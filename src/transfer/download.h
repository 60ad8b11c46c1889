// The download of one object into a destination: one GET, or with more than
// one job ranged GETs at once, written at their offsets. Runs on the
// client's loop inside a Pipeline step and borrows the pipeline's free
// request slots for the ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/client.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "util/error.h"
#include "util/output_file.h"

namespace rerizad {

// How a download ended: its failure, and whether the body had begun to
// arrive (a failure before that is a failed request, after it a failed
// transfer); after a success, why the bytes were not checked against the
// object's ETag ("" when they were).
struct DownloadEnd {
  Error err;
  bool body_started = false;
  std::string unchecked;
};

struct DownloadRequest {
  std::string bucket;
  std::string key;
  std::string range;             // a Range header of the user's; "" for the whole object
  OutputFile* file = nullptr;    // the destination, or null for standard output
  std::optional<uint64_t> size;  // known from a listing, if so
};

// Downloads the object. A request cut after some of its bytes came is
// continued from the first missing byte, pinned to the object's ETag
// (If-Match), within the bounds of transfer/again.h; an object that changed
// meanwhile fails the download. Each reply brings exactly the bytes it is
// for, as far as the run knows their length (a reply's Content-Range, else
// the object's Content-Length, else `size`): one that would pass it is
// stopped before the first byte too many is written and fails the
// download; one that ends short of it, even where its connection's close
// ends the body, is a cut. A reply of the whole object that tells no length
// while the run knows none is refused unwritten: a HEAD pinned to its ETag
// asks the object's size, and the bytes are asked for again, pinned, held
// to that size; a HEAD that fails or tells no size either fails the
// download. The whole object (no range of the user's) is
// checked against its ETag where transfer/body_check.h can; a mismatch is a
// failure. The destination is not committed here.
void StartDownload(Pipeline* pipeline, storage::Client* client, const DownloadRequest& request,
                   const TransferOptions& options, std::function<void(DownloadEnd)> done);

}  // namespace rerizad
