#include "storage/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rerizad::storage {
namespace {

TEST(PlainEtagMd5, Table) {
  struct Case {
    const char* etag;
    const char* md5;  // expected; "" when not a plain MD5
  };
  const Case cases[] = {
      {"\"0cc175b9c0f1b6a831c399e269772661\"", "0cc175b9c0f1b6a831c399e269772661"},
      {"0cc175b9c0f1b6a831c399e269772661", "0cc175b9c0f1b6a831c399e269772661"},
      {"\"0CC175B9C0F1B6A831C399E269772661\"", "0cc175b9c0f1b6a831c399e269772661"},
      {"\"96e024ba2074fe77e8e965ba43a704be-2\"", ""},
      {"W/\"0cc175b9c0f1b6a831c399e269772661\"", ""},
      {"\"0cc175b9c0f1b6a831c399e26977266\"", ""},   // 31 digits
      {"\"0cc175b9c0f1b6a831c399e26977266g\"", ""},  // not hex
      {"\"0cc175b9c0f1b6a831c399e269772661", ""},    // one quote only
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainEtagMd5(c.etag), c.md5) << c.etag;
}

TEST(MultipartEtag, Md5OfThePartsRawMd5s) {
  // MD5("a") and MD5("b"); the composite was worked out with Python's hashlib.
  const std::string a = "\"0cc175b9c0f1b6a831c399e269772661\"";
  const std::string b = "\"92EB5FFEE6AE2FEC3AD71C777531578F\"";
  EXPECT_EQ(MultipartEtag({a, b}), "\"96e024ba2074fe77e8e965ba43a704be-2\"");
  EXPECT_EQ(MultipartEtag({a}), "\"b6ff9a06b7e20bcb2858c5b8ff744aea-1\"");
  // The order of the parts counts.
  EXPECT_NE(MultipartEtag({b, a}), MultipartEtag({a, b}));
  // A part whose ETag is no MD5 leaves the object's unknown.
  EXPECT_EQ(MultipartEtag({a, "\"opaque\""}), "");
}

}  // namespace
}  // namespace rerizad::storage
