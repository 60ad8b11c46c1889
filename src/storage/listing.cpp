#include "storage/listing.h"

namespace rerizad::storage {

namespace {

// The last non-empty name of `items` in reply order, read by `name`; "" for none.
template <class Item, class Name>
std::string LastName(const std::optional<std::vector<Item>>& items, Name name) {
  if (!items) return "";
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    const OptString& text = name(*it);
    if (text && !text->empty()) return *text;
  }
  return "";
}

// The later of the page's last key and last common prefix; "" for neither.
std::string LastNameOfPage(const ListObjectsOutput& page) {
  const std::string last_key =
      LastName(page.Contents, [](const ObjectEntry& e) -> const OptString& { return e.Key; });
  const std::string last_prefix = LastName(
      page.CommonPrefixes, [](const CommonPrefix& p) -> const OptString& { return p.Prefix; });
  return last_key < last_prefix ? last_prefix : last_key;
}

}  // namespace

Result<std::string> NextListMarker(const ListObjectsOutput& page, const std::string& current) {
  std::string next = LastNameOfPage(page);
  if (next.empty()) next = page.NextMarker.value_or("");
  if (next.empty() || next == current)
    return NewError("the listing is marked truncated but does not move past the marker \"" +
                    current + "\"");
  return next;
}

std::string ShownNextMarker(const ListObjectsOutput& page) {
  if (page.NextMarker && !page.NextMarker->empty()) return *page.NextMarker;
  if (!page.IsTruncated.value_or(false)) return "";
  return LastNameOfPage(page);
}

}  // namespace rerizad::storage
