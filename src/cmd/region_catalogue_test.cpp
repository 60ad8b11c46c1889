/*
 * Runs reply texts through storage::ParseXml and DecodeRegionCatalogue together and compares
 * either the decoded regions or the whole error text. The table covers complete, cut-off, nameless
 * and host-less regions as well as replies that are not catalogues. Because the parser's fault
 * texts are part of the expected errors, a change of wording in the parser fails these cases too.
 */
#include "cmd/region_catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rerizad {
namespace {

using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;  // name, host

// The part shared by all the expected errors. A well-formed reply gives exactly this text, while
// an incomplete one has the parser's fault appended in brackets.
const char* const kNoRegion = "the reply lists no region with a name";

TEST(DecodeRegionCatalogue, Table) {
  struct Case {
    const char* name;
    std::string xml;
    Pairs regions;      // expected on success
    std::string error;  // else: the whole error text
  };
  // A cut reply still succeeds if one named region was closed. In
  // "<R><Regions><Name>a-1</Name></Regions><Regions><Name>b-2</Name>" the first region ends
  // properly and is kept without a host, while the second never closes and is dropped. The place
  // of the cut decides the fault text: inside a tag, as in "<Ho", it is "unclosed token", but
  // inside a host's text it is "no element found".
  const Case cases[] = {
      {"complete regions in reply order",
       "<?xml version=\"1.0\"?><ServiceCliConfigResult>"
       "<Regions><Name>zz-1</Name><Host>https://z.example</Host></Regions>"
       "<Regions><Host>https://a.example</Host><Name>aa-2</Name></Regions>"
       "</ServiceCliConfigResult>",
       {{"zz-1", "https://z.example"}, {"aa-2", "https://a.example"}},
       ""},
      {"another root name, other elements ignored",
       "<Other><Regions><Name>r</Name><Extra>1</Extra><Host>h</Host></Regions><X/></Other>",
       {{"r", "h"}},
       ""},
      {"Regions nested deeper are not regions",
       "<R><Other><Regions><Name>x</Name><Host>hx</Host></Regions></Other>"
       "<Regions><Name>y</Name><Host>hy</Host></Regions></R>",
       {{"y", "hy"}},
       ""},
      {"one complete and one cut region",
       "<R><Regions><Name>a-1</Name><Host>https://a.example</Host></Regions>"
       "<Regions><Name>b-2</Name><Host>https://b.exa",
       {{"a-1", "https://a.example"}},
       ""},
      {"a closed region without a host is kept, a cut one is not",
       "<R><Regions><Name>a-1</Name></Regions><Regions><Name>b-2</Name>",
       {{"a-1", std::nullopt}},
       ""},
      {"a reply of host-less regions only",
       "<R><Regions><Name>a-1</Name></Regions><Regions><Name>b-2</Name><Host/></Regions></R>",
       {{"a-1", std::nullopt}, {"b-2", std::nullopt}},
       ""},
      {"a cut region whose host was read is still passed over",
       "<R><Regions><Name>a-1</Name><Host>ha</Host></Regions>"
       "<Regions><Name>b-2</Name><Host>hb</Host>",
       {{"a-1", "ha"}},
       ""},
      {"regions without a name or with an empty one are passed over; without a host kept",
       "<R><Regions><Name>a</Name></Regions><Regions><Host>h</Host></Regions>"
       "<Regions><Name></Name><Host>h</Host></Regions><Regions><Name>b</Name><Host/></Regions>"
       "<Regions><Name>c</Name><Host>hc</Host></Regions></R>",
       {{"a", std::nullopt}, {"b", std::nullopt}, {"c", "hc"}},
       ""},
      {"complete regions before junk after the document",
       "<R><Regions><Name>a</Name><Host>h</Host></Regions></R><R>",
       {{"a", "h"}},
       ""},
      {"cut mid-element",
       "<R><Regions><Name>a-1</Name><Ho",
       {},
       std::string(kNoRegion) + " (not well-formed XML: unclosed token)"},
      {"cut inside a host text",
       "<R><Regions><Name>a-1</Name><Host>https://a.exa",
       {},
       std::string(kNoRegion) + " (not well-formed XML: no element found)"},
      {"empty body", "", {}, std::string(kNoRegion) + " (not well-formed XML: no element found)"},
      {"HTML page of a proxy",
       "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
       "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
       "</body>\r\n</html>\r\n",
       {},
       std::string(kNoRegion) + " (not well-formed XML: mismatched tag)"},
      {"a well-formed HTML page", "<html><body><p>Moved</p></body></html>", {}, kNoRegion},
      {"a reply without regions", "<ServiceCliConfigResult/>", {}, kNoRegion},
      {"only nameless regions",
       "<R><Regions><Host>h</Host></Regions><Regions/><Regions><Name/><Host>h</Host></Regions></R>",
       {},
       kNoRegion},
      {"the only named region cut off after its name",
       "<R><Regions><Host>h</Host></Regions><Regions><Name>a</Name>",
       {},
       std::string(kNoRegion) + " (not well-formed XML: no element found)"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message, since all the cases share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    auto got = DecodeRegionCatalogue(storage::ParseXml(c.xml));
    // An empty error text marks a case that must succeed, so a failing case always has to spell
    // out its text.
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed EXPECT
      // lets the loop go on.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(ErrorText(got.error()), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << ErrorText(got.error());
    Pairs pairs;
    for (const RegionData& r : *got) {
      // Guards the dereference on the next line, as Name is optional in the record.
      ASSERT_TRUE(r.Name.has_value());
      pairs.emplace_back(*r.Name, r.Host);
    }
    // Compares count, order and hosts at once. A missing host is std::nullopt and differs from an
    // empty string, so an empty Host element must decode to no host at all.
    EXPECT_EQ(pairs, c.regions);
  }
}

}  // namespace
}  // namespace rerizad
