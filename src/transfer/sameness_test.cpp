// Sameness proven by content: the part sizes tried for an ETag of parts,
// a file's bytes against a plain or a composite ETag (computed here part by
// part, apart from the code under test), and two files byte for byte.
#include "transfer/sameness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/digest.h"
#include "transfer/options.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::TempDir;
using test_support::WriteFile;

constexpr uint64_t MiB(uint64_t n) { return n * kMiB; }

// `n` bytes that repeat nowhere near a part's length, from `seed`.
std::string Bytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string Md5Raw(const std::string& data) {
  storage::Md5 md5;
  md5.Update(data.data(), data.size());
  return md5.Digest();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Unquoted(const std::string& etag) { return etag.substr(1, etag.size() - 2); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The ETag a service gives `data` stored in parts of `part_size`: the MD5
// of the parts' raw MD5s, "-" and the number of parts, in quotes.
std::string CompositeEtag(const std::string& data, uint64_t part_size) {
  std::string digests;
  size_t parts = 0;
  for (size_t at = 0; at < data.size() || parts == 0; at += part_size) {
    digests += Md5Raw(data.substr(at, part_size));
    ++parts;
  }
  return Quoted(storage::HexOf(Md5Raw(digests)) + "-" + std::to_string(parts));
}

std::string PlainEtag(const std::string& data) { return Quoted(storage::HexOf(Md5Raw(data))); }

// Every whole MiB from the 5 MiB minimum up to the largest part that makes
// exactly `parts` parts of `size`, by counting.
std::vector<uint64_t> WholeMibMaking(uint64_t size, int parts) {
  std::vector<uint64_t> out;
  for (uint64_t mib = 5; mib <= kMaxPartSize / kMiB; ++mib) {
    const uint64_t p = MiB(mib);
    const uint64_t made = size == 0 ? 1 : (size + p - 1) / p;
    if (parts > 0 && made == static_cast<uint64_t>(parts)) out.push_back(p);
  }
  return out;
}

// What a guess should give by its definition: the common sizes among those
// that fit, in their order, then the rest smallest first, at most the cap.
std::vector<uint64_t> ExpectedGuesses(uint64_t size, int parts) {
  const std::vector<uint64_t> fit = WholeMibMaking(size, parts);
  auto fits = [&](uint64_t p) { return std::find(fit.begin(), fit.end(), p) != fit.end(); };
  std::vector<uint64_t> out;
  for (uint64_t mib : {16, 8, 5, 15, 64, 100})
    if (fits(MiB(mib))) out.push_back(MiB(mib));
  for (uint64_t p : fit)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  if (out.size() > kMaxPartSizeGuesses) out.resize(kMaxPartSizeGuesses);
  return out;
}

// Sizes as MiB with any odd bytes after them, for messages.
std::string Shown(const std::vector<uint64_t>& sizes) {
  std::string out;
  for (uint64_t s : sizes) {
    out += out.empty() ? "" : " ";
    out += s % kMiB == 0 ? std::to_string(s / kMiB) + "M" : std::to_string(s);
  }
  return "[" + out + "]";
}

TEST(PartSizesToTry, ARecordedSizeIsTheOnlyOneWhenItMakesThatManyParts) {
  struct Case {
    const char* name;
    uint64_t size;
    int parts;
    uint64_t recorded;
  };
  const Case cases[] = {
      {"our default", MiB(100), 7, MiB(16)},
      {"not a whole MiB", MiB(12), 3, MiB(5) + 12345},
      {"an exact multiple", MiB(48), 3, MiB(16)},
      {"one part", 1000, 1, MiB(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(PartSizesToTry(c.size, c.parts, c.recorded)), Shown({c.recorded}));
  }
}

// A recorded size that would make another number of parts says nothing
// about this object: the guesses are tried as if none were recorded.
TEST(PartSizesToTry, ARecordedSizeThatMakesOtherPartsIsLeftForTheGuesses) {
  struct Case {
    uint64_t size;
    int parts;
    uint64_t recorded;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {MiB(100), 7, MiB(8), {MiB(16), MiB(15)}},  // 8 MiB makes 13 parts
      {MiB(100), 7, 0, {MiB(16), MiB(15)}},
      {MiB(1024), 100, MiB(16), {}},  // no whole MiB makes 100 parts of 1 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown({c.size}) + " in " + std::to_string(c.parts) + ", recorded " +
                 Shown({c.recorded}));
    EXPECT_EQ(Shown(PartSizesToTry(c.size, c.parts, c.recorded)), Shown(c.want));
  }
}

TEST(PartSizesToTry, GuessesAreWholeMibThatMakeThePartsCommonSizesFirst) {
  struct Case {
    uint64_t size;
    int parts;
    std::vector<uint64_t> want;  // in MiB
  };
  const Case cases[] = {
      {MiB(100), 7, {16, 15}},
      {MiB(1024), 64, {16}},
      {MiB(17), 3, {8, 6, 7}},
      {MiB(13), 3, {5, 6}},
      {MiB(10) + 1, 3, {5}},
      {MiB(11), 2, {8, 6, 7, 9, 10}},
      {MiB(640), 7, {100, 92, 93, 94, 95, 96, 97, 98}},  // capped
      {MiB(1000), 2, {500, 501, 502, 503, 504, 505, 506, 507}},
      {MiB(3), 1, {16, 8, 5, 15, 64, 100, 6, 7}},
      {0, 1, {16, 8, 5, 15, 64, 100, 6, 7}},
      {MiB(5) * 10000, 10000, {5}},
      // None: the sizes that would make these parts lie between two whole
      // MiB, or below the 5 MiB minimum.
      {MiB(1024), 100, {}},
      {MiB(550), 100, {}},
      {MiB(5) * 10000, 10001, {}},
      {MiB(20), 5, {}},
      {MiB(20), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown({c.size}) + " in " + std::to_string(c.parts));
    std::vector<uint64_t> want;
    for (uint64_t mib : c.want) want.push_back(MiB(mib));
    EXPECT_EQ(Shown(PartSizesToTry(c.size, c.parts, std::nullopt)), Shown(want));
  }
}

// Over many sizes and part counts the guesses are what their definition
// gives by counting every whole MiB.
TEST(PartSizesToTry, GuessesMatchTheirDefinitionOverASweep) {
  for (uint64_t size : {MiB(5), MiB(5) + 1, MiB(33) - 1, MiB(64), MiB(99) + 7, MiB(250),
                        MiB(1024) + 3, MiB(4096) - 1}) {
    for (int parts = 1; parts <= 40; ++parts) {
      SCOPED_TRACE(Shown({size}) + " in " + std::to_string(parts));
      EXPECT_EQ(Shown(PartSizesToTry(size, parts, std::nullopt)),
                Shown(ExpectedGuesses(size, parts)));
    }
  }
}

class FileGivesEtagTest : public ::testing::Test {
 protected:
  // Whether the file holding `data` gives `etag`, its whole size read.
  Result<bool> Gives(const std::string& data, const std::string& etag,
                     const std::vector<uint64_t>& part_sizes) {
    return GivesAsSized(data, data.size(), etag, part_sizes);
  }
  // The same with `size` told as the file's size.
  Result<bool> GivesAsSized(const std::string& data, uint64_t size, const std::string& etag,
                            const std::vector<uint64_t>& part_sizes) {
    const std::string path = dir_ / "file";
    WriteFile(path, data);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    Result<bool> got = FileGivesEtag(fd, size, etag, part_sizes);
    ::close(fd);
    return got;
  }
  // "true", "false" or "error: ...", for comparisons.
  static std::string Said(const Result<bool>& r) {
    if (!r.ok()) return "error: " + ErrorText(r.error());
    return *r ? "true" : "false";
  }

  TempDir dir_{"sameness"};
};

TEST_F(FileGivesEtagTest, APlainEtagIsTheFilesMd5) {
  struct Case {
    const char* name;
    std::string data;
    std::string etag;
  };
  const std::string big = Bytes(600 * 1024 + 7);  // more than one read
  const Case cases[] = {
      {"abc, quoted", "abc", "\"900150983cd24fb0d6963f7d28e17f72\""},
      {"abc, bare", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc, upper case", "abc", "\"900150983CD24FB0D6963F7D28E17F72\""},
      {"empty", "", "\"d41d8cd98f00b204e9800998ecf8427e\""},
      {"several reads", big, PlainEtag(big)},
      {"several reads, upper case", big, Upper(PlainEtag(big))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Said(Gives(c.data, c.etag, {})), "true");
    // Part sizes play no part for a plain ETag.
    EXPECT_EQ(Said(Gives(c.data, c.etag, {MiB(5), 1000})), "true");
  }
}

TEST_F(FileGivesEtagTest, OneFlippedByteAnywhereFailsAPlainEtag) {
  const std::string data = Bytes(600 * 1024 + 7);
  const std::string etag = PlainEtag(data);
  for (size_t at : {size_t{0}, size_t{1}, size_t{256 * 1024 - 1}, size_t{256 * 1024},
                    data.size() / 2, data.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string flipped = data;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    EXPECT_EQ(Said(Gives(flipped, etag, {})), "false");
  }
}

// A composite ETag is found with the part size it was made with among
// those given, in any place of the list, and not without it.
TEST_F(FileGivesEtagTest, ACompositeEtagIsFoundWithItsPartSize) {
  constexpr uint64_t part = 100 * 1024 + 3;  // parts that end inside reads
  const std::string four = Bytes(3 * part + 5000);
  const std::string exact = Bytes(3 * part, 2);
  const std::string one = Bytes(1000, 3);
  struct Case {
    const char* name;
    std::string data;
    std::string etag;
    std::vector<uint64_t> part_sizes;
    std::string want;
  };
  const Case cases[] = {
      {"four parts", four, CompositeEtag(four, part), {part}, "true"},
      {"upper case", four, Upper(CompositeEtag(four, part)), {part}, "true"},
      {"unquoted", four, Unquoted(CompositeEtag(four, part)), {part}, "true"},
      {"second of the list", four, CompositeEtag(four, part), {part + 1, part}, "true"},
      {"after one that makes other parts", four, CompositeEtag(four, part), {MiB(5), part}, "true"},
      {"an exact multiple", exact, CompositeEtag(exact, part), {part}, "true"},
      {"one part", one, CompositeEtag(one, part), {part}, "true"},
      {"an empty file in one part", "", CompositeEtag("", MiB(5)), {MiB(5)}, "true"},
      // Sizes that make the same number of parts, but not these parts.
      {"a part size one less", four, CompositeEtag(four, part), {part - 1}, "false"},
      {"a part size one more", four, CompositeEtag(four, part), {part + 1, part + 2}, "false"},
      {"no part size", four, CompositeEtag(four, part), {}, "false"},
      // The same hex with another count of parts.
      {"another count", four, CompositeEtag(four, part).substr(0, 34) + "5\"", {part}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.etag);
    EXPECT_EQ(Said(Gives(c.data, c.etag, c.part_sizes)), c.want);
  }
}

TEST_F(FileGivesEtagTest, OneFlippedByteInAnyPartFailsACompositeEtag) {
  constexpr uint64_t part = 100 * 1024 + 3;
  const std::string data = Bytes(3 * part + 5000);
  const std::string etag = CompositeEtag(data, part);
  ASSERT_EQ(Said(Gives(data, etag, {part})), "true");
  for (size_t at : {size_t{0}, size_t{part - 1}, size_t{part}, size_t{2 * part + 17},
                    size_t{3 * part}, data.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string flipped = data;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    EXPECT_EQ(Said(Gives(flipped, etag, {part})), "false");
  }
}

// The guesses and the hash together, as for an object without a recorded
// part size: a file uploaded in parts of 5 MiB is found with the first
// guess, one uploaded in parts of 6 MiB (no common size) with a later one.
TEST_F(FileGivesEtagTest, TheGuessedPartSizesFindCompositesOfWholeMib) {
  struct Case {
    uint64_t size;
    uint64_t uploaded_with;
    int parts;
  };
  for (const Case& c : {Case{MiB(10) + 1, MiB(5), 3}, Case{MiB(13), MiB(6), 3}}) {
    SCOPED_TRACE(Shown({c.size}) + " in parts of " + Shown({c.uploaded_with}));
    const std::string data = Bytes(c.size, 4);
    const std::string etag = CompositeEtag(data, c.uploaded_with);
    ASSERT_EQ(storage::EtagPartCount(etag), c.parts);
    EXPECT_EQ(Said(Gives(data, etag, PartSizesToTry(c.size, c.parts, std::nullopt))), "true");
    std::string flipped = data;
    flipped[c.size - 2] = static_cast<char>(flipped[c.size - 2] ^ 0x10);
    EXPECT_EQ(Said(Gives(flipped, etag, PartSizesToTry(c.size, c.parts, std::nullopt))), "false");
  }
}

TEST_F(FileGivesEtagTest, AnEtagThatIsNeitherIsNeverGiven) {
  const std::string data = "abc";
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  for (const std::string& etag :
       {std::string("abc"), std::string("x-3"), std::string(""), std::string("\"\""),
        md5.substr(0, 31), md5 + "0", md5 + "-", md5 + "-0", "W/\"" + md5 + "\"",
        "\"" + md5 + "-x\"", std::string(32, 'z')}) {
    SCOPED_TRACE(etag);
    EXPECT_EQ(Said(Gives(data, etag, {1, 2, 3})), "false");
  }
}

// A file that ends before the size told cannot hold the object's bytes,
// even when the ETag is its own, or that of its bytes carried on as they
// go (zeros: what is left of the last read is just what would come next).
TEST_F(FileGivesEtagTest, AFileShorterThanItsSizeNeverGivesTheEtag) {
  constexpr uint64_t part = 100 * 1024 + 3;
  const std::string data = Bytes(3 * part + 5000);
  const std::string zeros(3 * part + 5000, '\0');
  struct Case {
    const char* name;
    std::string data;
    uint64_t size;
    std::string etag;
    std::vector<uint64_t> part_sizes;
  };
  const Case cases[] = {
      {"its own MD5", data, data.size() + 1, PlainEtag(data), {}},
      {"the MD5 padded with a zero",
       data,
       data.size() + 1,
       PlainEtag(data + std::string(1, '\0')),
       {}},
      {"its own composite", data, data.size() + 1, CompositeEtag(data, part), {part}},
      {"a composite padded a part",
       data,
       data.size() + part,
       CompositeEtag(data + std::string(part, '\0'), part),
       {part}},
      {"zeros, the MD5 of one more", zeros, zeros.size() + 1, PlainEtag(zeros + '\0'), {}},
      {"zeros, the composite of one more",
       zeros,
       zeros.size() + 1,
       CompositeEtag(zeros + '\0', part),
       {part}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Said(GivesAsSized(c.data, c.size, c.etag, c.part_sizes)), "true");
  }
}

// The check of a small file made at once holds to the size told: a file
// that grew, shrank or is a link is not the same, nor is an ETag of parts.
TEST(SmallFileGivesPlainEtag, OnlyTheFileOfThatSizeAndMd5) {
  TempDir dir("small-file");
  const std::string data = "abc";
  const std::string etag = "\"900150983cd24fb0d6963f7d28e17f72\"";
  WriteFile(dir / "same", data);
  WriteFile(dir / "grew", data + "d");
  WriteFile(dir / "flipped", "abd");
  WriteFile(dir / "empty", "");
  ASSERT_EQ(::symlink((dir / "same").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    std::string file;
    uint64_t size;
    std::string etag;
    bool same;
  };
  const Case cases[] = {
      {"the same", "same", 3, etag, true},
      {"grew after it was listed", "grew", 3, etag, false},
      {"told longer than it is", "same", 4, etag, false},
      {"one byte flipped", "flipped", 3, etag, false},
      {"a link to the same bytes", "link", 3, etag, false},
      {"missing", "none", 3, etag, false},
      {"empty", "empty", 0, "d41d8cd98f00b204e9800998ecf8427e", true},
      {"an ETag of parts", "same", 3, "\"900150983cd24fb0d6963f7d28e17f72-1\"", false},
      {"too large to check at once", "same", 300 * 1024, etag, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SmallFileGivesPlainEtag(dir / c.file, c.size, c.etag), c.same);
  }
}

TEST(SameFileBytes, SameSizeAndBytesOnly) {
  TempDir dir("same-bytes");
  const std::string data = Bytes(600 * 1024 + 7);
  auto flipped = [&](size_t at) {
    std::string out = data;
    out[at] = static_cast<char>(out[at] ^ 0x01);
    return out;
  };
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"the same bytes", data, data, true},
      {"both empty", "", "", true},
      {"the first byte", data, flipped(0), false},
      {"a byte at a read's end", data, flipped(256 * 1024 - 1), false},
      {"a byte after a read", data, flipped(256 * 1024), false},
      {"the last byte", data, flipped(data.size() - 1), false},
      {"one byte shorter", data, data.substr(0, data.size() - 1), false},
      {"one byte longer", data, data + "x", false},
      {"empty and not", "", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "a", c.a);
    WriteFile(dir / "b", c.b);
    for (const auto& [x, y] : {std::pair{dir / "a", dir / "b"}, std::pair{dir / "b", dir / "a"}}) {
      Result<bool> same = SameFileBytes(x, y);
      ASSERT_TRUE(same.ok()) << ErrorText(same.error());
      EXPECT_EQ(*same, c.want);
    }
  }
}

TEST(SameFileBytes, AMissingFileIsAnError) {
  TempDir dir("same-bytes");
  WriteFile(dir / "a", "abc");
  EXPECT_FALSE(SameFileBytes(dir / "a", dir / "none").ok());
  EXPECT_FALSE(SameFileBytes(dir / "none", dir / "a").ok());
}

}  // namespace
}  // namespace rerizad
