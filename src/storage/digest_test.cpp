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

TEST(EtagText, QuotesAndCaseDoNotCount) {
  EXPECT_EQ(EtagText("\"96E024BA2074fe77-2\""), "96e024ba2074fe77-2");
  EXPECT_EQ(EtagText("96e024ba2074fe77-2"), "96e024ba2074fe77-2");
  EXPECT_EQ(EtagText("\"abc"), "\"abc");  // one quote is part of the text
  EXPECT_EQ(EtagText("\""), "\"");
  EXPECT_EQ(EtagText("\"\""), "");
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

TEST(EtagPartCount, Table) {
  struct Case {
    const char* etag;
    int parts;
  };
  const Case cases[] = {
      {"\"96e024ba2074fe77e8e965ba43a704be-2\"", 2},
      {"96e024ba2074fe77e8e965ba43a704be-10000", 10000},
      {"\"0cc175b9c0f1b6a831c399e269772661\"", 0},  // plain
      {"\"96e024ba2074fe77e8e965ba43a704be-\"", 0},
      {"\"96e024ba2074fe77e8e965ba43a704be-02\"", 0},
      {"\"96e024ba2074fe77e8e965ba43a704be-2x\"", 0},
      {"\"96e024ba2074fe77e8e965ba43a704bz-2\"", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EtagPartCount(c.etag), c.parts) << c.etag;
}

TEST(PartsMd5, HashesSpansOfThePartSizeWhateverTheChunksThatArrive) {
  // "ab" in parts of 1 byte is the object of the MultipartEtag test.
  for (size_t chunk : {1, 2}) {
    PartsMd5 md5(1);
    const std::string body = "ab";
    for (size_t i = 0; i < body.size(); i += chunk) md5.Update(body.data() + i, chunk);
    EXPECT_EQ(md5.Etag(), "96e024ba2074fe77e8e965ba43a704be-2") << chunk;
  }
  // A body of exactly one part, a last part that is shorter, and a body
  // hashed as one.
  PartsMd5 one(4);
  one.Update("a", 1);
  EXPECT_EQ(one.Etag(), "b6ff9a06b7e20bcb2858c5b8ff744aea-1");
  PartsMd5 whole(0);
  whole.Update("a", 1);
  EXPECT_EQ(whole.Etag(), "0cc175b9c0f1b6a831c399e269772661");
  // Three parts "aaa", "aaa", "a" against the part ETags themselves.
  PartsMd5 three(3);
  three.Update("aaaaaaa", 7);
  const std::string aaa = "\"47bce5c74f589f4867dbd57e9ca9f808\"";
  const std::string a = "\"0cc175b9c0f1b6a831c399e269772661\"";
  EXPECT_EQ("\"" + three.Etag() + "\"", MultipartEtag({aaa, aaa, a}));
}

}  // namespace
}  // namespace rerizad::storage
