// The ETag check of downloaded bytes: which objects are checked, that a
// changed byte is found in an object of parts as in a plain one, and that
// bytes written to a file in any order are hashed to the same ETag, on the
// worker pool, as bytes hashed in order.
#include "transfer/body_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/digest.h"
#include "testing/scripted_sender.h"
#include "transfer/options.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

storage::Headers HeadersOf(std::initializer_list<std::pair<std::string, std::string>> items) {
  storage::Headers h;
  for (const auto& item : items) h.items.push_back(item);
  return h;
}

std::string Md5Hex(const std::string& data) {
  storage::Md5 md5;
  md5.Update(data.data(), data.size());
  return storage::HexOf(md5.Digest());
}

// The ETag of `data` stored in parts of `part_size` bytes.
std::string PartsEtag(const std::string& data, uint64_t part_size) {
  storage::PartsMd5 md5(part_size);
  md5.Update(data.data(), data.size());
  return "\"" + md5.Etag() + "\"";
}

// Passes `data` through a check decided on `headers` and verifies it
// against `etag`: the failure, or none.
Error CheckPassing(const storage::Headers& headers, const std::string& data,
                   const std::string& etag, bool whole_object = true,
                   std::string* unchecked = nullptr) {
  BodyCheck check(nullptr, "", whole_object);
  check.Decide(headers, data.size());
  check.Passed(data.data(), data.size());
  if (unchecked != nullptr) *unchecked = check.unchecked();
  return check.Verify(etag);
}

TEST(BodyCheck, WhichObjectsAreChecked) {
  const std::string data(11 * 1024 + 5, 'x');
  std::string changed = data;
  changed[6000] = 'y';
  const std::string plain = "\"" + Md5Hex(data) + "\"";
  const std::string parts = PartsEtag(data, 4096);  // 3 parts
  const std::string meta = std::string("x-amz-meta-") + kPartSizeMeta;
  struct Case {
    const char* name;
    storage::Headers headers;
    std::string etag;
    bool checked;
  };
  const Case cases[] = {
      {"plain MD5", HeadersOf({{"ETag", plain}}), plain, true},
      {"parts, size recorded", HeadersOf({{"ETag", parts}, {meta, "4096"}}), parts, true},
      {"one part", HeadersOf({{"ETag", PartsEtag(data, data.size())}}),
       PartsEtag(data, data.size()), true},
      {"parts, size unknown", HeadersOf({{"ETag", parts}}), parts, false},
      {"parts, recorded size that does not make 3 parts",
       HeadersOf({{"ETag", parts}, {meta, "8192"}}), parts, false},
      {"SSE-KMS", HeadersOf({{"ETag", plain}, {"x-amz-server-side-encryption", "aws:kms"}}), plain,
       false},
      {"SSE-C",
       HeadersOf({{"ETag", plain}, {"x-amz-server-side-encryption-customer-algorithm", "AES256"}}),
       plain, false},
      {"opaque ETag", HeadersOf({{"ETag", "\"v1\""}}), "\"v1\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string unchecked;
    // The right bytes pass either way.
    EXPECT_EQ(CheckPassing(c.headers, data, c.etag, true, &unchecked), nullptr);
    EXPECT_EQ(unchecked.empty(), c.checked) << unchecked;
    // A changed byte is found exactly where the object is checked.
    const Error err = CheckPassing(c.headers, changed, c.etag);
    EXPECT_EQ(err != nullptr, c.checked) << ErrorText(err);
    if (err) {
      EXPECT_NE(ErrorText(err).find("checksum mismatch"), std::string::npos);
    }
  }
  // A range the user asked for is never checked.
  std::string unchecked;
  EXPECT_EQ(CheckPassing(HeadersOf({{"ETag", plain}}), changed, plain, false, &unchecked), nullptr);
  EXPECT_FALSE(unchecked.empty());
}

TEST(BodyCheck, APartSizeFromTheServiceIsTakenOnlyWhenItMakesTheParts) {
  const std::string data(10000, 'z');
  const std::string parts = PartsEtag(data, 4096);  // 3 parts
  struct Case {
    uint64_t part_size;
    int parts;
    bool checked;
  };
  // A reading-back check waits for the part size; nothing is hashed here.
  for (const Case& c : {Case{4096, 3, true}, Case{10000, 0, false}, Case{4096, 0, false},
                        Case{8192, 3, false}, Case{0, 3, false}}) {
    BodyCheck check(nullptr, "/nonexistent", true);
    check.Decide(HeadersOf({{"ETag", parts}}), data.size());
    ASSERT_TRUE(check.needs_part_size());
    check.SetPartSize(c.part_size, c.parts);
    EXPECT_FALSE(check.needs_part_size());
    EXPECT_EQ(check.unchecked().empty(), c.checked) << c.part_size << " " << c.parts;
  }
}

// The bytes of a file the check reads back, told to it as written in the
// spans given (in that order), then verified once all are hashed.
class ReadBackCheck : public ::testing::Test {
 protected:
  void SetUp() override { sender_.SetOffloadThreads(8); }

  Error WriteAndVerify(const std::string& data, const storage::Headers& headers,
                       const std::string& etag,
                       const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    const std::string path = dir_ / "object.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    storage::ClientOptions options;
    options.endpoint = "http://127.0.0.1:9";
    storage::Client client(options, sender_);
    auto check = std::make_shared<BodyCheck>(&client, path, true);
    check->Decide(headers, data.size());
    EXPECT_TRUE(check->unchecked().empty()) << check->unchecked();
    for (const auto& [first, length] : spans)
      if (Error err = check->Written(first, length)) return err;
    bool hashed = false;
    check->WhenHashed(data.size(), [&hashed] { hashed = true; });
    for (int turns = 0; !hashed && turns < 10000; ++turns) client.RunOnce(10);
    EXPECT_TRUE(hashed);
    return check->Verify(etag);
  }

  testkit::ScriptedSender sender_;
  test_support::TempDir dir_{"body-check"};
};

// Spans of 300 KiB: neither the parts' size nor aligned to them.
std::vector<std::pair<uint64_t, uint64_t>> Spans(uint64_t size, uint64_t span) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (uint64_t first = 0; first < size; first += span)
    spans.emplace_back(first, std::min(span, size - first));
  return spans;
}

TEST_F(ReadBackCheck, SpansWrittenInAnyOrderGiveTheETagOfTheBytes) {
  constexpr uint64_t kPart = 1 << 20;
  std::string data(11 * kPart + 12345, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  const std::string meta = std::string("x-amz-meta-") + kPartSizeMeta;
  const std::string parts = PartsEtag(data, kPart);  // 12 parts
  const std::string plain = "\"" + Md5Hex(data) + "\"";
  struct Case {
    const char* name;
    storage::Headers headers;
    std::string etag;
  };
  const std::vector<Case> cases = {
      {"parts of a recorded size", HeadersOf({{"ETag", parts}, {meta, std::to_string(kPart)}}),
       parts},
      {"one MD5 of the whole", HeadersOf({{"ETag", plain}}), plain},
  };
  std::vector<std::pair<uint64_t, uint64_t>> in_order = Spans(data.size(), 300 * 1024);
  std::vector<std::pair<uint64_t, uint64_t>> backwards(in_order.rbegin(), in_order.rend());
  std::vector<std::pair<uint64_t, uint64_t>> shuffled = in_order;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const Case& c : cases) {
    for (const auto* spans : {&in_order, &backwards, &shuffled}) {
      SCOPED_TRACE(std::string(c.name) + (spans == &in_order    ? ", in order"
                                          : spans == &backwards ? ", backwards"
                                                                : ", shuffled"));
      EXPECT_EQ(WriteAndVerify(data, c.headers, c.etag, *spans), nullptr);
    }
    // A byte changed in the first, a middle or the last part, the spans
    // shuffled: the check fails.
    for (uint64_t at : {uint64_t{0}, 5 * kPart + 77, data.size() - 1}) {
      SCOPED_TRACE(std::string(c.name) + ", a byte changed at " + std::to_string(at));
      std::string changed = data;
      changed[at] ^= 0x01;
      Error err = WriteAndVerify(changed, c.headers, c.etag, shuffled);
      ASSERT_NE(err, nullptr);
      EXPECT_NE(ErrorText(err).find("checksum mismatch"), std::string::npos) << ErrorText(err);
    }
  }
}

}  // namespace
}  // namespace rerizad
