#include "util/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rerizad {
namespace {

TEST(ParseDecimal, Table) {
  struct Case {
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

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // "É" (C3 89) and "Ω" (CE A9) hold bytes that a locale-aware lower-casing
  // of single bytes could change; they stay as they are.
  EXPECT_EQ(AsciiLower("X-Amz-Meta-\xC3\x89\xCE\xA9 AZ@[`az{"),
            "x-amz-meta-\xC3\x89\xCE\xA9 az@[`az{");
  EXPECT_EQ(AsciiLower(""), "");
}

}  // namespace
}  // namespace rerizad
