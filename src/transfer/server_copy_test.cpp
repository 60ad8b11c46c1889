/*
 * Checks how CopyTarget maps a HeadObject reply to the target of a multipart upload, once with
 * nearly every field filled and once with none. CopyTarget sends no request, so the tests need
 * neither a client nor a pipeline.
 */
#include "transfer/server_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rerizad {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CopyTarget, KeepsTypeMetadataAndContentHeadersButNotThePartSize) {
  storage::HeadObjectOutput head;
  head.ContentType = "image/png";
  // The second name is capitalised to show that the part size entry is matched in any case.
  head.Metadata = storage::StringMap{{"Color", "blue"}, {"Rerizad-Part-Size", "8388608"}};
  head.CacheControl = "max-age=60";
  head.ContentDisposition = "attachment";
  head.ContentEncoding = "gzip";
  head.ContentLanguage = "";  // sent empty: nothing to keep
  head.Expires = "Thu, 01 Dec 2033 16:00:00 GMT";
  head.WebsiteRedirectLocation = "/other";
  // Length and ETag describe the source's bytes and must not turn up among the target's headers.
  head.ContentLength = 7;
  head.ETag = "\"abc\"";

  const storage::MultipartTarget target = CopyTarget(head, {"dst", "k/ey"});
  EXPECT_EQ(target.bucket, "dst");
  EXPECT_EQ(target.key, "k/ey");
  EXPECT_EQ(target.content_type, "image/png");
  EXPECT_EQ(target.metadata, (Pairs{{"Color", "blue"}}));
  // The order matters, as the vectors are compared element by element. Content-Language is absent
  // because its value was empty.
  EXPECT_EQ(target.headers, (Pairs{{"Cache-Control", "max-age=60"},
                                   {"Content-Disposition", "attachment"},
                                   {"Content-Encoding", "gzip"},
                                   {"Expires", "Thu, 01 Dec 2033 16:00:00 GMT"},
                                   {"x-amz-website-redirect-location", "/other"}}));
}

TEST(CopyTarget, ASourceWithNothingToKeep) {
  const storage::MultipartTarget target = CopyTarget(storage::HeadObjectOutput{}, {"b", "k"});
  EXPECT_EQ(target.content_type, "");
  EXPECT_TRUE(target.metadata.empty());
  EXPECT_TRUE(target.headers.empty());
}

}  // namespace
}  // namespace rerizad
