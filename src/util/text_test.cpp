#include "util/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rerizad {
namespace {

TEST(ParseDecimal, Table) {
  struct Case {
    // A std::string, so that the last row can hold a NUL byte; its literal is split because "\02"
    // would be read as one escape.
    std::string text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {std::string("1\0"
                   "2",
                   3),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseInt64, BoundsSignsAndErrors) {
  const struct {
    std::string text;
    std::optional<int64_t> value;  // nullopt: the error below
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
      // A bad byte after the value has overflowed is still a syntax error.
      {"99999999999999999999x", std::nullopt, "invalid syntax"},
      {"", std::nullopt, "invalid syntax"},
      {"-", std::nullopt, "invalid syntax"},
      {"+-1", std::nullopt, "invalid syntax"},
      {" 1", std::nullopt, "invalid syntax"},
      {"1.0", std::nullopt, "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.text + '"');
    const Result<int64_t> got = ParseInt64(c.text);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << ErrorText(got.error());
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_EQ(ErrorText(got.error()), "strconv.ParseInt: parsing \"" + c.text + "\": " + c.error);
    }
  }
}

TEST(Trim, DropsTheGivenBlanksAtBothEnds) {
  const struct {
    std::string_view in;
    std::string_view blanks;
    std::string want;
  } cases[] = {
      {"  a b \t", kWhiteSpace, "a b"},
      {"\v\fkey\r\n", kWhiteSpace, "key"},
      {" \t\r\n", kWhiteSpace, ""},
      {"", kWhiteSpace, ""},
      {"x", kWhiteSpace, "x"},
      // An HTTP header value keeps a vertical tab or form feed: they are not its blanks.
      {"\v value \f", kHttpBlanks, "\v value \f"},
      {" \tvalue\r\n", kHttpBlanks, "value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.blanks), c.want) << c.in;
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // "É" (C3 89) and "Ω" (CE A9) hold bytes that a locale-aware lower-casing
  // of single bytes could change; they stay as they are.
  EXPECT_EQ(AsciiLower("X-Amz-Meta-\xC3\x89\xCE\xA9 AZ@[`az{"),
            "x-amz-meta-\xC3\x89\xCE\xA9 az@[`az{");
  EXPECT_EQ(AsciiLower(""), "");
}

}  // namespace
}  // namespace rerizad
