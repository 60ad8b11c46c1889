// Decoding of XML reply documents and reply headers into records.
#pragma once

#include <string>

#include "storage/http_types.h"
#include "storage/records.h"
#include "storage/xml.h"
#include "util/error.h"

namespace rerizad::storage {

// Bodies of successful replies, decoded by element names; elements that are
// missing leave their fields unset. A malformed number, boolean or time is a
// decoding error.
Result<ListBucketsOutput> DecodeListBuckets(const XmlNode& root);
Result<ListObjectsOutput> DecodeListObjects(const XmlNode& root);
Result<CopyObjectOutput> DecodeCopyObject(const XmlNode& root, const Headers& headers);
// Every <Deleted> and <Error> entry that names a key, in document order.
Result<DeleteObjectsResult> DecodeDeleteObjects(const XmlNode& root);
// Every <Upload> of a ListMultipartUploads reply (server_time is left unset:
// it comes from the reply's headers).
Result<UploadsInProgress> DecodeMultipartUploads(const XmlNode& root);

// A listing whose reply says EncodingType "url" holds its names
// URL-encoded: Key, Prefix, Marker, NextMarker, Delimiter and the prefix of
// each common prefix. Decodes them in place ("%XX" to its byte, "+" to a
// blank; a "%" not followed by two hex digits stays as it is) and clears
// EncodingType, so the record holds the names as stored. NextMarker is
// kept as sent when it equals the page's last key or last common prefix
// (a service that encodes the names but not NextMarker; see decode.cpp).
// A reply in any other encoding is left alone.
void DecodeUrlEncodedNames(ListObjectsOutput& out);

// Reply records taken from headers only.
Result<HeadObjectOutput> DecodeHeadObject(const Headers& headers);
Result<GetObjectOutput> DecodeGetObject(const Headers& headers);
PutObjectOutput DecodePutObject(const Headers& headers);
DeleteObjectOutput DecodeDeleteObject(const Headers& headers);
CreateBucketOutput DecodeCreateBucket(const Headers& headers);

// An <Error> document: code, message and request id (empty when absent).
struct ErrorDocument {
  std::string code;
  std::string message;
  std::string request_id;
};
// True when `root` is an <Error> element; fills `out`.
bool DecodeErrorDocument(const XmlNode& root, ErrorDocument* out);

// The canonical form of a header name: first letter and every letter after
// a hyphen upper case, the rest lower case ("x-amz-meta-author" part
// "author" -> "Author").
std::string CanonicalHeaderName(const std::string& name);

// The standard reason phrase of an HTTP status ("" when it has none).
std::string ReasonPhrase(int status);

}  // namespace rerizad::storage
