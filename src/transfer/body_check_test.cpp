// The ETag check of downloaded bytes that pass in order (standard output):
// which objects are checked, and that a changed byte is found in an object
// of parts as in a plain one.
#include "transfer/body_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/digest.h"
#include "transfer/options.h"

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

}  // namespace
}  // namespace rerizad
