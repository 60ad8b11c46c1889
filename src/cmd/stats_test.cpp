/*
 * Checks how a statistics reply in XML becomes a StatsResult and how that result prints as JSON.
 * The decode tests are table-driven: a row's text goes through storage::ParseXml, the outcome goes
 * straight into DecodeStatsResult, and the test then compares either the returned error or the
 * output of String(). Replies that don't parse have their own table, because there the result must
 * also still print as if nothing had been read. The last two tests skip decoding: one builds a
 * result by hand, the other calls JsonQuote directly. No state is shared between tests beyond
 * constant tables and the expected all-null text.
 */
#include <gtest/gtest.h>

#include <string>

#include "cmd/stats_result.h"
#include "storage/xml.h"
#include "util/text.h"

namespace rerizad {
namespace {

// One row of the decode table. A row expects either printed JSON or an error text, and a null
// `json` selects the error, so `error` is read only in that case.
struct DecodeCase {
  const char* name;
  const char* xml;
  const char* json;  // the printed result, or nullptr when decoding fails
  // Compared in full, not as a prefix. Rows that decode successfully leave it out and get this
  // default.
  const char* error = "";
};

// What a result with no series prints: the four keys stay, in fixed order, each with null, and no
// newline follows the closing brace.
const char* const kAllNull =
    "{\n"
    "  \"storage\": null,\n"
    "  \"usage\": null,\n"
    "  \"addition\": null,\n"
    "  \"egress\": null\n"
    "}";

// The rows pin the edges of number parsing. "+9223372036854775807" is accepted and printed without
// its sign, while 9223372036854775808, one more, is out of range. Blanks are not trimmed, so " 1 "
// is invalid syntax. An absent number prints as null, but an empty number element such as <Size/>
// is an error. AddtionalDays is the element name the decoder reads for "days", so its spelling
// must match.
const DecodeCase kDecodeCases[] = {
    {"one storage item",
     "<StatsLineResult><Storage><Item><Date>20170101</Date><Size>1024</Size></Item></Storage>"
     "</StatsLineResult>",
     "{\n"
     "  \"storage\": [\n"
     "    {\n"
     "      \"date\": 20170101,\n"
     "      \"size\": 1024\n"
     "    }\n"
     "  ],\n"
     "  \"usage\": null,\n"
     "  \"addition\": null,\n"
     "  \"egress\": null\n"
     "}"},
    {"another root name decodes the same",
     "<Whatever><Storage><Item><Date>20170101</Date><Size>1024</Size></Item></Storage>"
     "</Whatever>",
     "{\n"
     "  \"storage\": [\n"
     "    {\n"
     "      \"date\": 20170101,\n"
     "      \"size\": 1024\n"
     "    }\n"
     "  ],\n"
     "  \"usage\": null,\n"
     "  \"addition\": null,\n"
     "  \"egress\": null\n"
     "}"},
    {"days and error message only when present; missing numbers are null",
     "<StatsLineResult><Usage>"
     "<Item><Date>20170102</Date><AddtionalDays>3</AddtionalDays></Item>"
     "<Item><Error>no data</Error><Size>-5</Size></Item>"
     "</Usage></StatsLineResult>",
     "{\n"
     "  \"storage\": null,\n"
     "  \"usage\": [\n"
     "    {\n"
     "      \"date\": 20170102,\n"
     "      \"size\": null,\n"
     "      \"days\": 3\n"
     "    },\n"
     "    {\n"
     "      \"date\": null,\n"
     "      \"size\": -5,\n"
     "      \"error_message\": \"no data\"\n"
     "    }\n"
     "  ],\n"
     "  \"addition\": null,\n"
     "  \"egress\": null\n"
     "}"},
    {"all four series in key order whatever the document order",
     "<R><Egress><Item><Size>4</Size></Item></Egress><Addition><Item><Size>3</Size></Item>"
     "</Addition><Usage><Item><Size>2</Size></Item></Usage><Storage><Item><Size>1</Size>"
     "</Item></Storage></R>",
     "{\n"
     "  \"storage\": [\n    {\n      \"date\": null,\n      \"size\": 1\n    }\n  ],\n"
     "  \"usage\": [\n    {\n      \"date\": null,\n      \"size\": 2\n    }\n  ],\n"
     "  \"addition\": [\n    {\n      \"date\": null,\n      \"size\": 3\n    }\n  ],\n"
     "  \"egress\": [\n    {\n      \"date\": null,\n      \"size\": 4\n    }\n  ]\n"
     "}"},
    {"an empty item prints date and size as null", "<R><Storage><Item/></Storage></R>",
     "{\n"
     "  \"storage\": [\n    {\n      \"date\": null,\n      \"size\": null\n    }\n  ],\n"
     "  \"usage\": null,\n  \"addition\": null,\n  \"egress\": null\n}"},
    {"a series without items stays null; other elements are ignored",
     "<R><Storage></Storage><Usage><Other>1</Other></Usage><Date>x</Date></R>", kAllNull},
    {"items outside a series element are not read", "<R><Item><Date>1</Date></Item></R>", kAllNull},
    {"extreme 64-bit values",
     "<R><Storage><Item><Date>-9223372036854775808</Date><Size>+9223372036854775807</Size>"
     "</Item></Storage></R>",
     "{\n"
     "  \"storage\": [\n    {\n      \"date\": -9223372036854775808,\n"
     "      \"size\": 9223372036854775807\n    }\n  ],\n"
     "  \"usage\": null,\n  \"addition\": null,\n  \"egress\": null\n}"},
    {"escaping of the error text",
     "<R><Egress><Item><Error>&lt;a&gt; &amp; \"q\" \\ tab\tline\nend</Error></Item></Egress></R>",
     "{\n"
     "  \"storage\": null,\n  \"usage\": null,\n  \"addition\": null,\n"
     "  \"egress\": [\n    {\n      \"date\": null,\n      \"size\": null,\n"
     "      \"error_message\": \"\\u003ca\\u003e \\u0026 \\\"q\\\" \\\\ tab\\tline\\nend\"\n"
     "    }\n  ]\n}"},
    {"an empty error text is still present", "<R><Egress><Item><Error></Error></Item></Egress></R>",
     "{\n"
     "  \"storage\": null,\n  \"usage\": null,\n  \"addition\": null,\n"
     "  \"egress\": [\n    {\n      \"date\": null,\n      \"size\": null,\n"
     "      \"error_message\": \"\"\n    }\n  ]\n}"},
    {"a number with letters", "<R><Storage><Item><Date>2017x</Date></Item></Storage></R>", nullptr,
     "strconv.ParseInt: parsing \"2017x\": invalid syntax"},
    {"a number with blanks around it", "<R><Usage><Item><Size> 1 </Size></Item></Usage></R>",
     nullptr, "strconv.ParseInt: parsing \" 1 \": invalid syntax"},
    {"an empty number element", "<R><Usage><Item><Size/></Item></Usage></R>", nullptr,
     "strconv.ParseInt: parsing \"\": invalid syntax"},
    {"a fraction", "<R><Addition><Item><AddtionalDays>1.5</AddtionalDays></Item></Addition></R>",
     nullptr, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
    {"a lone sign", "<R><Egress><Item><Date>-</Date></Item></Egress></R>", nullptr,
     "strconv.ParseInt: parsing \"-\": invalid syntax"},
    {"beyond 64 bits", "<R><Storage><Item><Size>9223372036854775808</Size></Item></Storage></R>",
     nullptr, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
    {"below 64 bits", "<R><Storage><Item><Size>-9223372036854775809</Size></Item></Storage></R>",
     nullptr, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
};

TEST(StatsResult, DecodesAndPrints) {
  for (const DecodeCase& c : kDecodeCases) {
    // Adds the row's name to failure messages; all rows share the same assertion lines and could
    // not be told apart otherwise.
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that a series decoded from one row can't show up in the output of
    // the next.
    StatsResult result;
    // The parser's outcome is passed on unchecked, so XML faults and bad numbers both arrive
    // through this one error.
    Error err = DecodeStatsResult(storage::ParseXml(c.xml), &result);
    if (c.json == nullptr) {
      // ASSERT leaves the test here, so the text of a null error is never asked for; the rows
      // after it are then not run.
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(ErrorText(err), c.error);
    } else {
      ASSERT_EQ(err, nullptr) << ErrorText(err);
      // An exact text match: indentation, key order and line breaks count, not just the JSON
      // values.
      EXPECT_EQ(result.String(), c.json);
    }
  }
}

// A reply that is not well-formed XML is refused whole, even where complete
// items were read before the fault, and the result stays untouched.
TEST(StatsResult, RefusesRepliesThatAreNotWellFormed) {
  const struct {
    const char* name;
    const char* xml;
    // Only the start of the expected message. The first row gives just the common prefix, so
    // whatever detail follows it is accepted.
    const char* error;
  } cases[] = {
      {"cut inside an element after a complete item",
       "<R><Storage><Item><Date>7</Date></Item><Item><Date>8</Dat", "not well-formed XML: "},
      {"cut between elements", "<StatsLineResult><Storage><Item><Size>1</Size></Item>",
       "not well-formed XML: no element found"},
      {"empty body", "", "not well-formed XML: no element found"},
      {"blanks only", " \n", "not well-formed XML: no element found"},
      {"HTML page of a proxy",
       "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
       "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
       "</body>\r\n</html>\r\n",
       "not well-formed XML: mismatched tag"},
      {"plain text", "Service Unavailable", "not well-formed XML: syntax error"},
      {"junk after the document", "<R><Storage><Item><Size>1</Size></Item></Storage></R><R>",
       "not well-formed XML: junk after document element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatsResult result;
    Error err = DecodeStatsResult(storage::ParseXml(c.xml), &result);
    ASSERT_NE(err, nullptr);
    // Searching backwards from position 0 can match only at the very start, so 0 means the message
    // begins with c.error; otherwise the result is npos.
    EXPECT_EQ(ErrorText(err).rfind(c.error, 0), 0u) << ErrorText(err);
    // The prefix is 21 characters long, so at least one more must follow. This matters for the
    // first row, whose expected text is the bare prefix and would match a message without any
    // detail.
    EXPECT_GT(ErrorText(err).size(), std::string("not well-formed XML: ").size());
    // In the first row an item with date 7 is complete before the cut, yet it must not appear
    // here.
    EXPECT_EQ(result.String(), kAllNull);
  }
}

// A present but empty series prints as [], an absent one as null. Decoding an empty <Storage>
// element leaves null, so the empty series is set by hand.
TEST(StatsResult, EmptyButPresentSeriesPrintsAsEmptyArray) {
  StatsResult result;
  result.Addition.emplace();
  EXPECT_EQ(result.String(),
            "{\n  \"storage\": null,\n  \"usage\": null,\n  \"addition\": [],\n"
            "  \"egress\": null\n}");
}

TEST(JsonQuote, EscapesLikeTheStandardEncoder) {
  const struct {
    // A std::string, not a char pointer, so that an input can hold a zero byte: "nul\0x" is built
    // with its length 5, as it would otherwise end after "nul".
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"cut \xe4\xb8", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
  };
  // These rows have no name, so the input itself is printed to identify a failing one.
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace rerizad
