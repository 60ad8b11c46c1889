/*
 * Walks a bucket listing as a loop over pages, turning the pipeline until the reply of the page
 * asked for is there. Each page is checked against the marker it was asked for with before its
 * entries reach the visitor, and the marker of the next page is derived from it. With more than
 * one job that next request starts before the entries are handed over, so at most one page is
 * pending at a time.
 */
#include "transfer/listing_walk.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "storage/listing.h"
#include "util/text.h"

namespace rerizad {

namespace {

using Page = std::optional<Result<storage::ListObjectsOutput>>;

// One page asked for, its reply filled in when it comes.
struct PageRequest {
  storage::ListObjectsInput input;
  // Shared with the callback, so a reply that comes after the walk has returned early still has
  // somewhere to go.
  std::shared_ptr<Page> reply;
};

PageRequest AskForPage(storage::Client* client, Pipeline* pipeline,
                       const storage::ListObjectsInput& base, const std::string& marker) {
  PageRequest request{base, std::make_shared<Page>()};
  request.input.Marker = marker;
  // Taken before the request starts and given back in its callback, which uses `pipeline`, so the
  // pipeline must outlive the request.
  pipeline->TakeSlot();
  client->StartListObjects(request.input, {},
                           [reply = request.reply, pipeline](Result<storage::ListObjectsOutput> r) {
                             pipeline->GiveSlot();
                             *reply = std::move(r);
                           });
  return request;
}

std::string Quoted(std::string_view name) { return "\"" + EscapeControls(name) + "\""; }

Error HandEntries(const storage::ListObjectsOutput& page, const ListingVisitor& visitor) {
  if (!page.Contents) return nullptr;
  for (const storage::ObjectEntry& object : *page.Contents) {
    if (Error err = visitor.entry(object)) return err;
  }
  return nullptr;
}

}  // namespace

bool SortsAfter(std::string_view name, std::string_view after) {
  // Plain char may be signed, which would put 0xc3 before 0x7f. Equal names give false, so a
  // repeated name counts as going back.
  return std::lexicographical_compare(
      after.begin(), after.end(), name.begin(), name.end(),
      [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
}

Error PageGoesBack(const std::string& bucket, const std::string& marker,
                   const storage::ListObjectsOutput& page) {
  auto fault = [&](const std::string& what, const std::string& name, const std::string& after) {
    return NewError("the listing of bucket " + Quoted(bucket) + " goes back after the marker " +
                    Quoted(marker) + ": " + what + " " + Quoted(name) + " does not sort after " +
                    Quoted(after));
  };
  bool named = false;
  std::string last = marker;
  if (page.Contents) {
    for (const storage::ObjectEntry& entry : *page.Contents) {
      if (!entry.Key || entry.Key->empty()) continue;
      if (!SortsAfter(*entry.Key, last)) return fault("the key", *entry.Key, last);
      last = *entry.Key;
      named = true;
    }
  }
  // Keys and prefixes are two separate lists, so each is checked from the marker on its own: keys
  // pc, pz with the prefix pd- pass.
  last = marker;
  if (page.CommonPrefixes) {
    for (const storage::CommonPrefix& prefix : *page.CommonPrefixes) {
      if (!prefix.Prefix || prefix.Prefix->empty()) continue;
      if (!SortsAfter(*prefix.Prefix, last))
        return fault("the common prefix", *prefix.Prefix, last);
      last = *prefix.Prefix;
      named = true;
    }
  }
  // A NextMarker is gone on from only when the page names nothing else.
  const std::string next = page.NextMarker.value_or("");
  if (!named && page.IsTruncated.value_or(false) && !next.empty() && !SortsAfter(next, marker))
    return fault("its NextMarker", next, marker);
  return nullptr;
}

Error WalkListing(storage::Client* client, Pipeline* pipeline,
                  const storage::ListObjectsInput& first, const ListingVisitor& visitor) {
  const bool prefetch = pipeline->jobs() > 1;
  std::string marker = first.Marker.value_or("");
  std::optional<PageRequest> pending = AskForPage(client, pipeline, first, marker);
  for (;;) {
    while (!*pending->reply) pipeline->Turn();
    // Copied out because `pending` is emptied below and may then hold the next request, while
    // `failed` needs this one.
    const storage::ListObjectsInput asked = pending->input;
    Result<storage::ListObjectsOutput> page = std::move(**pending->reply);
    pending.reset();
    if (!page) return visitor.failed(asked, page.error(), false);
    if (Error err = PageGoesBack(first.Bucket.value_or(""), marker, *page))
      return visitor.failed(asked, err, true);

    const bool more = page->IsTruncated.value_or(false);
    Result<std::string> next = std::string();
    if (more) {
      next = storage::NextListMarker(*page, marker);
      // Only reached once the page has passed the check, so a listing that cycles is not asked for
      // again.
      if (next.ok() && prefetch) pending = AskForPage(client, pipeline, first, *next);
    }
    if (Error err = HandEntries(*page, visitor)) return err;
    if (!more) return nullptr;
    if (!next) return visitor.failed(asked, next.error(), true);
    if (visitor.page_done) {
      if (Error err = visitor.page_done(*next)) return err;
    }
    marker = *next;
    // Empty here only with one job: a failed `next` has already returned above.
    if (!pending) {
      pipeline->Drain();
      pending = AskForPage(client, pipeline, first, marker);
    }
  }
}

}  // namespace rerizad
