/*
 * Checks how the start of the next listing page is chosen and how that differs from the marker
 * shown: NextListMarker prefers the names on the page, ShownNextMarker prefers NextMarker. Page
 * builds truncated replies in memory for the two tables of cases, and the last test takes a reply
 * from XML through parsing and name decoding before asking for the marker.
 */
#include "storage/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/decode.h"
#include "storage/xml.h"

namespace rerizad::storage {
namespace {

// A truncated page with these keys, common prefixes and NextMarker; an
// empty list leaves the element out, as a reply without it decodes.
ListObjectsOutput Page(std::vector<OptString> keys, std::vector<OptString> prefixes,
                       OptString next_marker) {
  ListObjectsOutput page;
  // ShownNextMarker depends on this flag, so its table changes it through done and unknown;
  // NextListMarker does not look at it.
  page.IsTruncated = true;
  if (!keys.empty()) {
    page.Contents.emplace();
    // A nullopt key makes an entry without a Key, unlike an empty list, where Contents itself
    // stays unset.
    for (OptString& key : keys) {
      ObjectEntry e;
      e.Key = std::move(key);
      e.Size = 1;
      page.Contents->push_back(std::move(e));
    }
  }
  if (!prefixes.empty()) {
    page.CommonPrefixes.emplace();
    for (OptString& prefix : prefixes) page.CommonPrefixes->push_back(CommonPrefix{prefix});
  }
  page.NextMarker = std::move(next_marker);
  return page;
}

TEST(NextListMarker, ChoosesWhereTheNextPageStarts) {
  struct Case {
    const char* name;
    ListObjectsOutput page;
    std::string current;
    // The empty string is free to mean an error because NextListMarker fails rather than return an
    // empty name.
    std::string want;  // "" means an error
  };
  // Names compare byte by byte, so "z/" beats "m" and "zz" beats "n/". Once the page holds a
  // non-empty name, NextMarker is ignored even if it is further on: "a1" is chosen over "a5", and
  // a last key "k1" equal to the current marker is an error although NextMarker is "k2".
  const std::vector<Case> cases = {
      {"keys only", Page({"a1", "a2"}, {}, std::nullopt), "", "a2"},
      {"keys after an earlier page", Page({"b1", "b2"}, {}, std::nullopt), "a9", "b2"},
      {"prefixes only", Page({}, {"p/", "q/"}, std::nullopt), "", "q/"},
      {"last prefix later than last key", Page({"a", "m"}, {"n/", "z/"}, std::nullopt), "", "z/"},
      {"last key later than last prefix", Page({"a", "zz"}, {"n/"}, std::nullopt), "", "zz"},
      {"NextMarker only", Page({}, {}, "k050"), "k000", "k050"},
      {"a NextMarker that disagrees with the last key", Page({"k098", "k099%41"}, {}, "k099A"), "",
       "k099%41"},
      {"NextMarker ahead of the last key", Page({"a1"}, {}, "a5"), "", "a1"},
      {"empty names are passed over", Page({"a1", "", std::nullopt}, {""}, "zz"), "", "a1"},
      {"an empty NextMarker and no names", Page({}, {}, ""), "x", ""},
      {"nothing at all", Page({}, {}, std::nullopt), "", ""},
      {"a last key equal to the marker", Page({"k1"}, {}, "k2"), "k1", ""},
      {"a NextMarker equal to the marker", Page({}, {}, "k1"), "k1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextListMarker(c.page, c.current);
    if (c.want.empty()) {
      // The streamed *next is evaluated just when the assertion fails, that is, when there is a
      // value to print.
      ASSERT_FALSE(next.ok()) << *next;
      EXPECT_EQ(
          "the listing is marked truncated but does not move past the marker \"" + c.current + "\"",
          ErrorText(next.error()));
    } else {
      ASSERT_TRUE(next.ok()) << ErrorText(next.error());
      EXPECT_EQ(c.want, *next);
    }
  }
}

TEST(ShownNextMarker, ListsTheKeyAfterThePage) {
  struct Case {
    const char* name;
    ListObjectsOutput page;
    std::string want;
  };
  auto done = [](ListObjectsOutput page) {
    page.IsTruncated = false;
    return page;
  };
  // An absent IsTruncated counts as false, so without a NextMarker the result is empty.
  auto unknown = [](ListObjectsOutput page) {
    page.IsTruncated.reset();
    return page;
  };
  // A non-empty NextMarker wins even on a page marked as not truncated. A truncated page with no
  // names gives "" here, where NextListMarker reports an error.
  const std::vector<Case> cases = {
      {"NextMarker as the client kept it", Page({"a%41"}, {}, "a%41"), "a%41"},
      {"NextMarker that is not a name of the page", Page({"a"}, {}, "0cc175b9"), "0cc175b9"},
      {"no NextMarker: the last key", Page({"a%41", "a+b"}, {}, std::nullopt), "a+b"},
      {"empty NextMarker: the last key", Page({"b c"}, {}, ""), "b c"},
      {"no NextMarker: a later common prefix", Page({"a", "m"}, {"n/", "z/"}, std::nullopt), "z/"},
      {"no NextMarker: a later key", Page({"a", "zz"}, {"n/"}, std::nullopt), "zz"},
      {"no NextMarker, not truncated", done(Page({"a"}, {}, std::nullopt)), ""},
      {"no NextMarker, truncation unknown", unknown(Page({"a"}, {}, std::nullopt)), ""},
      {"NextMarker, not truncated", done(Page({"a"}, {}, "a")), "a"},
      {"truncated with nothing", Page({}, {}, std::nullopt), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ShownNextMarker(c.page));
  }
}

// A URL-encoded listing from a service that encodes the keys but sends
// NextMarker as it is: the next page starts after the decoded last key.
TEST(NextListMarker, UnencodedNextMarkerOfAnEncodedListing) {
  // The key k099%2541 decodes once to k099%41. Decoding the raw NextMarker too would give k099A,
  // which sorts later, as 'A' is 0x41 and '%' is 0x25, so keys between the two would be skipped.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult><Name>b</Name><Prefix>k</Prefix><Marker>k098</Marker>"
      "<NextMarker>k099%41</NextMarker><MaxKeys>2</MaxKeys><EncodingType>url</EncodingType>"
      "<IsTruncated>true</IsTruncated>"
      "<Contents><Key>k098+x</Key><Size>1</Size></Contents>"
      "<Contents><Key>k099%2541</Key><Size>1</Size></Contents>"
      "</ListBucketResult>";
  XmlParseResult parsed = ParseXml(doc);
  ASSERT_TRUE(parsed.complete) << parsed.fault;
  auto page = DecodeListObjects(parsed.root);
  ASSERT_TRUE(page.ok()) << ErrorText(page.error());
  // Has to come before NextListMarker, which compares and returns names as they stand.
  DecodeUrlEncodedNames(*page);
  auto next = NextListMarker(*page, "k098");
  ASSERT_TRUE(next.ok()) << ErrorText(next.error());
  EXPECT_EQ("k099%41", *next);
}

}  // namespace
}  // namespace rerizad::storage
