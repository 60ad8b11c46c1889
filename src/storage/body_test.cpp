#include "storage/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

namespace rerizad::storage {
namespace {

constexpr size_t kChunk = 4;

// Bytes that differ from one position to the next, so that a chunk read
// out of order or twice shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Appends `data` in pieces of at most `piece` bytes through Space/Commit.
void Append(ChunkedBody* body, const std::string& data, size_t piece) {
  size_t at = 0;
  while (at < data.size()) {
    std::span<char> room = body->Space(std::min(piece, data.size() - at));
    ASSERT_FALSE(room.empty());
    ASSERT_LE(room.size(), piece);
    std::copy_n(data.data() + at, room.size(), room.data());
    body->Commit(room.size());
    at += room.size();
    EXPECT_LT(body->capacity(), body->size() + kChunk) << "a chunk allocated ahead of the bytes";
  }
}

// Everything Read gives until it reports the end, in reads of `step` bytes.
std::string ReadAll(ChunkedBody* body, size_t step) {
  std::string out;
  std::string buf(step, '\0');
  for (;;) {
    Result<size_t> got = body->Read(buf.data(), buf.size());
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got == 0) break;
    EXPECT_LE(*got, step);
    out.append(buf.data(), *got);
  }
  return out;
}

TEST(ChunkedBody, ReadsBackWhatWasAppendedAcrossChunkBoundaries) {
  struct Case {
    size_t size;
    size_t piece;  // bytes per append
    size_t step;   // bytes per read
  };
  const Case cases[] = {
      {0, 1, 1}, {1, 1, 1}, {3, 2, 5},  {4, 4, 4},  {4, 1, 3},     {5, 3, 4},  {8, 4, 1},
      {8, 8, 8}, {9, 5, 2}, {12, 7, 4}, {13, 2, 6}, {13, 13, 100}, {40, 9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " piece " + std::to_string(c.piece) + " step " +
                 std::to_string(c.step));
    const std::string data = Pattern(c.size);
    ChunkedBody body(kChunk);
    Append(&body, data, c.piece);
    EXPECT_EQ(body.size(), c.size);
    EXPECT_EQ(body.capacity(), (c.size + kChunk - 1) / kChunk * kChunk);
    Result<uint64_t> size = body.Size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, c.size);

    EXPECT_EQ(ReadAll(&body, c.step), data);
    // At the end it stays at the end until rewound.
    char byte = 0;
    Result<size_t> more = body.Read(&byte, 1);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(*more, 0U);
    ASSERT_EQ(body.Rewind(), nullptr);
    EXPECT_EQ(ReadAll(&body, c.step), data);
  }
}

TEST(ChunkedBody, RewindInTheMiddleStartsOverFromTheFirstByte) {
  const std::string data = Pattern(11);
  ChunkedBody body(kChunk);
  Append(&body, data, 11);
  char buf[6];
  Result<size_t> got = body.Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), data.substr(0, 6));
  ASSERT_EQ(body.Rewind(), nullptr);
  EXPECT_EQ(ReadAll(&body, 3), data);
}

TEST(ChunkedBody, AnEmptyCommitAllocatesNoFurtherChunk) {
  // A read that gave nothing (end of stream, EINTR) commits 0 bytes; the
  // next Space reuses the chunk it had handed out.
  ChunkedBody body(kChunk);
  for (int i = 0; i < 3; ++i) {
    std::span<char> room = body.Space(kChunk);
    EXPECT_EQ(room.size(), kChunk);
    body.Commit(0);
  }
  EXPECT_EQ(body.capacity(), kChunk);
  EXPECT_EQ(body.size(), 0U);
  EXPECT_EQ(ReadAll(&body, 4), "");
}

}  // namespace
}  // namespace rerizad::storage
