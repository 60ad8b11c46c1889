// config.json and global.json decoding. Whatever a document decodes to must
// survive being written and read back unchanged.
#include <string>

#include "cmd/config.h"
#include "fuzz/fuzz_input.h"

using rerizad::fuzz::Fail;

namespace {

// Compares field by field, so a field added to S3Config is covered by the round trip only once it
// is listed here.
bool SameS3(const rerizad::S3Config& a, const rerizad::S3Config& b) {
  return a.Endpoint == b.Endpoint && a.Region == b.Region && a.Bucket == b.Bucket &&
         a.Auditlog == b.Auditlog && a.Debug == b.Debug && a.CreatedAt == b.CreatedAt &&
         a.UpdatedAt == b.UpdatedAt;
}

// Region order counts as part of the value. The size check comes first because the loop indexes
// both lists by the length of the first.
bool SameVuro(const rerizad::VuroConfig& a, const rerizad::VuroConfig& b) {
  if (a.Regions.size() != b.Regions.size()) return false;
  for (size_t i = 0; i < a.Regions.size(); ++i)
    if (a.Regions[i].Name != b.Regions[i].Name || a.Regions[i].Host != b.Regions[i].Host)
      return false;
  return a.CreatedAt == b.CreatedAt && a.UpdatedAt == b.UpdatedAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rerizad::fuzz::Text(data, size);

  rerizad::S3Config s3;
  // The error is ignored on purpose: whatever state the decode leaves behind is what gets encoded
  // and compared below.
  s3.Decode(text);
  // When Encode gives nothing there is no document to read back, so the round trip is skipped.
  if (auto encoded = s3.Encode()) {
    rerizad::S3Config back;
    if (rerizad::Error err = back.Decode(*encoded))
      Fail("written config.json does not decode", *encoded);
    if (!SameS3(s3, back)) Fail("config.json changed on a write and read", *encoded);
  }

  rerizad::VuroConfig vuro;
  vuro.Decode(text);
  if (auto encoded = vuro.Encode()) {
    rerizad::VuroConfig back;
    if (rerizad::Error err = back.Decode(*encoded))
      Fail("written global.json does not decode", *encoded);
    if (!SameVuro(vuro, back)) Fail("global.json changed on a write and read", *encoded);
  }
  return 0;
}
