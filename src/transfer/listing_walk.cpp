/*
 * Fetches a listing one page at a time and passes its entries to the visitor, turning the pipeline
 * while a reply is outstanding. Each reply lands in a shared optional, and an empty one means the
 * page has not come. With several jobs the next page is requested before the current entries are
 * handed over, otherwise only after the pipeline has drained.
 */
#include "transfer/listing_walk.h"

#include <memory>
#include <optional>

#include "storage/listing.h"

namespace rerizad {

namespace {

using Page = std::optional<Result<storage::ListObjectsOutput>>;

// One page asked for, its reply filled in when it comes.
struct PageRequest {
  storage::ListObjectsInput input;
  std::shared_ptr<Page> reply;
};

PageRequest AskForPage(storage::Client* client, Pipeline* pipeline,
                       const storage::ListObjectsInput& base, const std::string& marker) {
  // The callback shares ownership of the reply, so the walk may return early and drop a prefetched
  // page still on its way.
  PageRequest request{base, std::make_shared<Page>()};
  request.input.Marker = marker;
  pipeline->TakeSlot();
  client->StartListObjects(request.input, {},
                           [reply = request.reply, pipeline](Result<storage::ListObjectsOutput> r) {
                             pipeline->GiveSlot();
                             *reply = std::move(r);
                           });
  return request;
}

// A page without Contents counts as empty, not as a failure.
Error HandEntries(const storage::ListObjectsOutput& page, const ListingVisitor& visitor) {
  if (!page.Contents) return nullptr;
  for (const storage::ObjectEntry& object : *page.Contents) {
    if (Error err = visitor.entry(object)) return err;
  }
  return nullptr;
}

}  // namespace

Error WalkListing(storage::Client* client, Pipeline* pipeline,
                  const storage::ListObjectsInput& first, const ListingVisitor& visitor) {
  const bool prefetch = pipeline->jobs() > 1;
  std::string marker = first.Marker.value_or("");
  std::optional<PageRequest> pending = AskForPage(client, pipeline, first, marker);
  for (;;) {
    while (!*pending->reply) pipeline->Turn();
    // Copied because `pending` is reset or replaced before the visitor may need the input for a
    // failure report.
    const storage::ListObjectsInput asked = pending->input;
    Result<storage::ListObjectsOutput> page = std::move(**pending->reply);
    pending.reset();
    if (!page) return visitor.failed(asked, page.error(), false);

    const bool more = page->IsTruncated.value_or(false);
    Result<std::string> next = std::string();
    if (more) {
      // A marker error is only kept here and reported after the page's entries have been handed
      // over.
      next = storage::NextListMarker(*page, marker);
      if (next.ok() && prefetch) pending = AskForPage(client, pipeline, first, *next);
    }
    if (Error err = HandEntries(*page, visitor)) return err;
    if (!more) return nullptr;
    if (!next) return visitor.failed(asked, next.error(), true);
    if (visitor.page_done) {
      if (Error err = visitor.page_done(*next)) return err;
    }
    marker = *next;
    if (!pending) {
      pipeline->Drain();
      pending = AskForPage(client, pipeline, first, marker);
    }
  }
}

}  // namespace rerizad
