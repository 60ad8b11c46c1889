/*
 * Builds S3 request bodies by plain string concatenation; object keys and ETags go through one
 * shared escaping helper on their way into the markup.
 */
#include "storage/request_bodies.h"

#include "storage/xml.h"

namespace rerizad::storage {

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string CreateBucketBody(const std::string& location) {
  return "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<LocationConstraint>" +
         location + "</LocationConstraint></CreateBucketConfiguration>";
}

Result<std::string> DeleteObjectsBody(const std::vector<std::string>& keys) {
  if (keys.empty() || keys.size() > 1000)
    return NewError("DeleteObjects: from 1 to 1000 keys at once");
  std::string doc =
      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>false</Quiet>";
  for (const std::string& key : keys) {
    // Checked before escaping, which rewrites only four markup characters and passes the rest
    // through; one refused key fails the whole batch.
    if (!FitsXmlText(key)) return NewError("DeleteObjects: a key that XML text cannot hold");
    doc += "<Object><Key>" + XmlEscape(key) + "</Key></Object>";
  }
  doc += "</Delete>";
  return doc;
}

std::string CompleteMultipartUploadBody(const std::vector<std::string>& etags) {
  std::string doc = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Part numbers come from position alone, etags[0] being part 1, so the caller must pass the
  // ETags in part order without gaps.
  for (size_t i = 0; i < etags.size(); ++i) {
    doc += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
           XmlEscape(etags[i]) + "</ETag></Part>";
  }
  doc += "</CompleteMultipartUpload>";
  return doc;
}

}  // namespace rerizad::storage
