/*
 * Turns the parsed XML and the headers of S3 replies into typed output records. Most decoders pull
 * raw texts with ChildText or HeaderValue and pass them through one FieldReader, which converts
 * them and holds the first malformed value; the decoder looks at its error() once, at the end, and
 * returns either that error or the record. The batch delete, multipart listing and single delete
 * decoders use no FieldReader and leave out what they cannot read. A listing takes two steps:
 * DecodeListObjects keeps names as sent, and DecodeUrlEncodedNames then decodes them in place.
 */
#include "storage/decode.h"

#include <strings.h>

#include <cstdint>
#include <utility>

#include "storage/storage_error.h"
#include "util/text.h"
#include "util/time.h"

namespace rerizad::storage {

namespace {

constexpr char kSerializationCode[] = "SerializationError";
constexpr char kXmlFault[] = "failed to decode REST XML response";
constexpr char kHeaderFault[] = "failed to decode REST response";

// The spellings that strconv.ParseBool accepts.
bool ParseBool(const std::string& text, bool* out, std::string* why) {
  // The match is exact, so a mixed spelling such as "tRUE" is refused. On failure `*out` is left
  // as it was and only `*why` is written.
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (text == t) {
      *out = true;
      return true;
    }
  for (const char* f : kFalse)
    if (text == f) {
      *out = false;
      return true;
    }
  *why = "strconv.ParseBool: parsing \"" + text + "\": invalid syntax";
  return false;
}

// Reads typed fields; the first malformed value is kept as the error and
// later reads are skipped.
class FieldReader {
 public:
  // The pointer is kept, not the text, so it must outlive the reader; the decoders pass constants
  // of static storage.
  explicit FieldReader(const char* context) : context_(context) {}

  // Null until a read fails. A decoder has to ask before it returns its record, since the reads
  // themselves report nothing.
  const Error& error() const { return err_; }

  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): read alike with the others.
  void String(const std::string* raw, OptString& out) {
    // Any text will do, so this read cannot fail and does not look at an earlier error. The text
    // is copied, so the record does not depend on the document or headers.
    if (raw) out = *raw;
  }
  void Int(const std::string* raw, OptInt& out) {
    // An absent field leaves the output unset, which a caller can tell from a 0 that was sent. The
    // test of err_ keeps the first error from being replaced by a later one.
    if (!raw || err_) return;
    if (Result<int64_t> v = ParseInt64(*raw)) {
      out = *v;
    } else {
      Fail(v.error());
    }
  }
  void Bool(const std::string* raw, OptBool& out) {
    if (!raw || err_) return;
    bool v = false;
    std::string why;
    if (ParseBool(*raw, &v, &why)) {
      out = v;
    } else {
      Fail(NewError(why));
    }
  }
  void IsoTime(const std::string* raw, OptTime& out) {
    if (!raw || err_) return;
    if (auto t = ParseIso8601(*raw)) {
      out = *t;
    } else {
      Fail(NewError("parsing time \"" + *raw + "\": not an ISO 8601 time"));
    }
  }
  void HttpTime(const std::string* raw, OptTime& out) {
    if (!raw || err_) return;
    if (auto t = ParseHttpDate(*raw)) {
      out = *t;
    } else {
      Fail(NewError("parsing time \"" + *raw + "\": not an HTTP date"));
    }
  }

 private:
  void Fail(Error why) {
    // Wraps the detailed reason as the cause beneath the common code and the reader's context.
    // From here on the typed reads do nothing.
    err_ = std::make_shared<StorageError>(kSerializationCode, context_, 0, "", std::move(why));
  }

  const char* context_;
  Error err_;
};

// Text of the first child element of that name, or null.
const std::string* ChildText(const XmlNode& parent, const char* name) {
  // The pointer leads into the document and is good only as long as that lives. An element that is
  // present but empty gives a pointer to an empty text, not null, so a typed read still tries to
  // parse it; HeaderValue treats an empty header as absent instead.
  const XmlNode* c = parent.Child(name);
  return c ? &c->text : nullptr;
}

// Value of a header; a header sent with an empty value counts as absent.
const std::string* HeaderValue(const Headers& headers, const char* name) {
  const std::string* v = headers.Find(name);
  return v && !v->empty() ? v : nullptr;
}

// Uses the caller's reader, though with two texts to read it cannot raise an error. A missing
// child leaves its field unset.
Owner DecodeOwner(const XmlNode& node, FieldReader& r) {
  Owner o;
  r.String(ChildText(node, "DisplayName"), o.DisplayName);
  r.String(ChildText(node, "ID"), o.ID);
  return o;
}

// User metadata: every x-amz-meta-* header, keyed by the rest of its name in
// canonical form; the first header of each key wins.
StringMap DecodeMetadata(const Headers& headers) {
  static constexpr char kPrefix[] = "x-amz-meta-";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  StringMap out;
  for (const auto& [name, value] : headers.items) {
    // The prefix is 11 characters and matches in any case. The length test also keeps a shorter
    // name out before the comparison.
    if (name.size() < kPrefixLen || ::strncasecmp(name.c_str(), kPrefix, kPrefixLen) != 0) continue;
    // emplace does nothing when the key exists, which is what lets the first header win.
    // "X-AMZ-META-file-NAME" and "x-amz-meta-File-Name" both give the key "File-Name".
    out.emplace(CanonicalHeaderName(name.substr(kPrefixLen)), value);
  }
  return out;
}

// The headers that PutObject's, CopyObject's and HeadObject's replies share:
// the object's expiry, encryption and version. All are texts, read in any
// order without changing which malformed value is the error.
template <class Output>
void ReadStoredObjectHeaders(FieldReader& r, const Headers& headers, Output& out) {
  r.String(HeaderValue(headers, "x-amz-expiration"), out.Expiration);
  r.String(HeaderValue(headers, "x-amz-request-charged"), out.RequestCharged);
  r.String(HeaderValue(headers, "x-amz-server-side-encryption-customer-algorithm"),
           out.SSECustomerAlgorithm);
  r.String(HeaderValue(headers, "x-amz-server-side-encryption-customer-key-MD5"),
           out.SSECustomerKeyMD5);
  r.String(HeaderValue(headers, "x-amz-server-side-encryption-aws-kms-key-id"), out.SSEKMSKeyId);
  r.String(HeaderValue(headers, "x-amz-server-side-encryption"), out.ServerSideEncryption);
  r.String(HeaderValue(headers, "x-amz-version-id"), out.VersionId);
}

// Tells whether a byte may stand in an HTTP header name, a "token" in HTTP's grammar.
// CanonicalHeaderName changes a name only when all its bytes pass.
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). '@' (0x40)
  // becomes 0x60, just below 'a', and so is not taken for a letter.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Form-style URL decoding, as S3 encodes listing names.
void UrlDecode(OptString& text) {
  if (!text) return;
  std::string out;
  out.reserve(text->size());
  const std::string& in = *text;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      // Form encoding writes a space as '+'; a real plus sign arrives as "%2B" and is decoded by
      // the next branch.
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && HexDigitValue(in[i + 1]) >= 0 &&
               HexDigitValue(in[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'. The result is not scanned again, so
      // "%2541" becomes "%41" and not "A".
      out += static_cast<char>(HexDigitValue(in[i + 1]) * 16 + HexDigitValue(in[i + 2]));
      // Passes the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      // A '%' without two hex digits after it is kept as it stands, so "100%" and "%zz" come
      // through unchanged.
      out += in[i];
    }
  }
  *text = std::move(out);
}

// NextMarker names the last entry of its page: the later of the last key
// and the last common prefix. Ceph's RADOS Gateway sends it unencoded in a
// listing whose names it encodes; decoding such a value would turn "a%41"
// into "aA" and "a+b" into "a b", and a listing resumed there skips keys.
// So, with the page's names already decoded: a NextMarker that as sent
// equals the page's last key or last common prefix was sent unencoded and is
// kept as it is. Otherwise it is taken as encoded, as EncodingType says;
// that covers a value that decodes to one of those names and a value that
// names neither (a service's own token). Both readings agree on a value that
// decoding leaves unchanged, so the rule only decides where they differ.
bool NextMarkerSentUnencoded(const ListObjectsOutput& out) {
  // Past this line NextMarker is set, so a last entry whose Key or Prefix is unset cannot compare
  // equal to it.
  if (!out.NextMarker) return false;
  if (out.Contents && !out.Contents->empty() && out.Contents->back().Key == out.NextMarker)
    return true;
  return out.CommonPrefixes && !out.CommonPrefixes->empty() &&
         out.CommonPrefixes->back().Prefix == out.NextMarker;
}

}  // namespace

// One bad CreationDate fails the whole listing: the reader is shared by all entries, and its error
// is returned in place of the list.
Result<ListBucketsOutput> DecodeListBuckets(const XmlNode& root) {
  FieldReader r(kXmlFault);
  ListBucketsOutput out;
  if (const XmlNode* buckets = root.Child("Buckets")) {
    auto items = buckets->Children("Bucket");
    // With no Bucket element the list stays unset rather than becoming an empty one, so a reader
    // of Buckets must test it first.
    if (!items.empty()) {
      out.Buckets.emplace();
      for (const XmlNode* item : items) {
        BucketEntry b;
        r.IsoTime(ChildText(*item, "CreationDate"), b.CreationDate);
        r.String(ChildText(*item, "Name"), b.Name);
        out.Buckets->push_back(std::move(b));
      }
    }
  }
  if (const XmlNode* owner = root.Child("Owner")) out.Owner = DecodeOwner(*owner, r);
  if (r.error()) return r.error();
  return out;
}

// Reads one page of a listing. Names, markers and the delimiter are left exactly as sent; when
// EncodingType is "url" they are still encoded until DecodeUrlEncodedNames runs on the result.
Result<ListObjectsOutput> DecodeListObjects(const XmlNode& root) {
  FieldReader r(kXmlFault);
  ListObjectsOutput out;
  auto prefixes = root.Children("CommonPrefixes");
  if (!prefixes.empty()) {
    out.CommonPrefixes.emplace();
    for (const XmlNode* p : prefixes) {
      CommonPrefix cp;
      r.String(ChildText(*p, "Prefix"), cp.Prefix);
      out.CommonPrefixes->push_back(std::move(cp));
    }
  }
  auto contents = root.Children("Contents");
  // As with the prefixes above, a page without keys leaves Contents unset.
  if (!contents.empty()) {
    out.Contents.emplace();
    for (const XmlNode* c : contents) {
      ObjectEntry e;
      r.String(ChildText(*c, "ETag"), e.ETag);
      r.String(ChildText(*c, "Key"), e.Key);
      r.IsoTime(ChildText(*c, "LastModified"), e.LastModified);
      if (const XmlNode* owner = c->Child("Owner")) e.Owner = DecodeOwner(*owner, r);
      r.Int(ChildText(*c, "Size"), e.Size);
      r.String(ChildText(*c, "StorageClass"), e.StorageClass);
      out.Contents->push_back(std::move(e));
    }
  }
  r.String(ChildText(root, "Delimiter"), out.Delimiter);
  r.String(ChildText(root, "EncodingType"), out.EncodingType);
  r.Bool(ChildText(root, "IsTruncated"), out.IsTruncated);
  r.String(ChildText(root, "Marker"), out.Marker);
  r.Int(ChildText(root, "MaxKeys"), out.MaxKeys);
  r.String(ChildText(root, "Name"), out.Name);
  r.String(ChildText(root, "NextMarker"), out.NextMarker);
  r.String(ChildText(root, "Prefix"), out.Prefix);
  // A malformed date, size, flag or count anywhere on the page ends here, and the entries already
  // gathered are dropped with it. No caller sees a partial page that could pass for a whole one.
  if (r.error()) return r.error();
  return out;
}

// Does nothing unless the reply said its names are URL-encoded, in any letter case. The step order
// matters: NextMarkerSentUnencoded compares with the last key and prefix in decoded form, so both
// lists must be done before NextMarker.
void DecodeUrlEncodedNames(ListObjectsOutput& out) {
  if (!out.EncodingType || ::strcasecmp(out.EncodingType->c_str(), "url") != 0) return;
  if (out.CommonPrefixes)
    for (CommonPrefix& p : *out.CommonPrefixes) UrlDecode(p.Prefix);
  if (out.Contents)
    for (ObjectEntry& e : *out.Contents) UrlDecode(e.Key);
  UrlDecode(out.Delimiter);
  UrlDecode(out.Marker);
  // With a last key sent as "a%2Bb", now "a+b", a NextMarker of "a+b" matches and is kept, while
  // one of "a%2Bb" does not match and is decoded to "a+b".
  if (!NextMarkerSentUnencoded(out)) UrlDecode(out.NextMarker);
  UrlDecode(out.Prefix);
  // Marks the names as plain. A second call then returns at once; without this it would decode
  // twice and turn a key "a+b" into "a b".
  out.EncodingType.reset();
}

// Joins two sources, the ETag and date from the body and the version and encryption fields from
// the headers. Only the date can be malformed, so the XML context fits any error raised here.
Result<CopyObjectOutput> DecodeCopyObject(const XmlNode& root, const Headers& headers) {
  FieldReader r(kXmlFault);
  CopyObjectOutput out;
  // The whole document is the CopyObjectResult, whatever its root is named.
  if (!root.name.empty()) {
    // A root without a name skips this block and leaves CopyObjectResult unset.
    CopyObjectResult result;
    r.String(ChildText(root, "ETag"), result.ETag);
    r.IsoTime(ChildText(root, "LastModified"), result.LastModified);
    out.CopyObjectResult = std::move(result);
  }
  r.String(HeaderValue(headers, "x-amz-copy-source-version-id"), out.CopySourceVersionId);
  ReadStoredObjectHeaders(r, headers, out);
  if (r.error()) return r.error();
  return out;
}

// Sorts the reply's entries into deleted keys and failed ones, each list in document order. It
// does not return an error: unknown elements are passed over, so a caller learns of failures from
// `errors`.
Result<DeleteObjectsResult> DecodeDeleteObjects(const XmlNode& root) {
  DeleteObjectsResult out;
  for (const XmlNode& node : root.children) {
    const XmlNode* key = node.Child("Key");
    // An entry without a Key cannot be matched to a requested object, so it lands in neither list.
    if (key == nullptr) continue;
    if (node.name == "Deleted") {
      DeletedKey d;
      d.key = key->text;
      if (const XmlNode* m = node.Child("DeleteMarker")) {
        // Only these exact spellings set the flag; another text leaves the field at its default.
        if (m->text == "true") d.delete_marker = true;
        if (m->text == "false") d.delete_marker = false;
      }
      // The marker's own version comes first, and VersionId is read only when that element is
      // absent.
      const XmlNode* v = node.Child("DeleteMarkerVersionId");
      if (v == nullptr) v = node.Child("VersionId");
      if (v != nullptr && !v->text.empty()) d.version_id = v->text;
      out.deleted.push_back(std::move(d));
    } else if (node.name == "Error") {
      KeyNotDeleted e;
      e.key = key->text;
      if (const XmlNode* c = node.Child("Code")) e.code = c->text;
      if (const XmlNode* m = node.Child("Message")) e.message = m->text;
      out.errors.push_back(std::move(e));
    }
  }
  return out;
}

// Unlike the object listing, this one does not fail on a bad field: an upload with a missing or
// unreadable part is still listed, with that part left at its default.
Result<UploadsInProgress> DecodeMultipartUploads(const XmlNode& root) {
  UploadsInProgress page;
  for (const XmlNode& node : root.children) {
    if (node.name != "Upload") continue;
    UploadInProgress upload;
    if (const XmlNode* key = node.Child("Key")) upload.key = key->text;
    if (const XmlNode* id = node.Child("UploadId")) upload.upload_id = id->text;
    if (const XmlNode* initiator = node.Child("Initiator")) {
      if (const XmlNode* id = initiator->Child("ID")) upload.initiator_id = id->text;
    }
    if (const XmlNode* when = node.Child("Initiated")) {
      // A time that does not parse leaves `initiated` untouched, so it must not be relied on to be
      // set.
      if (std::optional<Time> t = ParseIso8601(when->text)) upload.initiated = t->unix_seconds;
    }
    page.uploads.push_back(std::move(upload));
  }
  return page;
}

// Everything comes from the headers. When several typed values are malformed, the first one read
// below is reported, so moving an Int, Bool or HttpTime line can change the error.
Result<HeadObjectOutput> DecodeHeadObject(const Headers& headers) {
  FieldReader r(kHeaderFault);
  HeadObjectOutput out;
  r.String(HeaderValue(headers, "Accept-Ranges"), out.AcceptRanges);
  r.String(HeaderValue(headers, "Cache-Control"), out.CacheControl);
  r.String(HeaderValue(headers, "Content-Disposition"), out.ContentDisposition);
  r.String(HeaderValue(headers, "Content-Encoding"), out.ContentEncoding);
  r.String(HeaderValue(headers, "Content-Language"), out.ContentLanguage);
  r.Int(HeaderValue(headers, "Content-Length"), out.ContentLength);
  r.String(HeaderValue(headers, "Content-Type"), out.ContentType);
  r.Bool(HeaderValue(headers, "x-amz-delete-marker"), out.DeleteMarker);
  r.String(HeaderValue(headers, "ETag"), out.ETag);
  // Kept as text, unlike Last-Modified, so an Expires value that is not a date does not fail the
  // reply.
  r.String(HeaderValue(headers, "Expires"), out.Expires);
  r.HttpTime(HeaderValue(headers, "Last-Modified"), out.LastModified);
  out.Metadata = DecodeMetadata(headers);
  r.Int(HeaderValue(headers, "x-amz-missing-meta"), out.MissingMeta);
  r.Int(HeaderValue(headers, "x-amz-mp-parts-count"), out.PartsCount);
  r.String(HeaderValue(headers, "x-amz-replication-status"), out.ReplicationStatus);
  r.String(HeaderValue(headers, "x-amz-restore"), out.Restore);
  r.String(HeaderValue(headers, "x-amz-storage-class"), out.StorageClass);
  r.String(HeaderValue(headers, "x-amz-website-redirect-location"), out.WebsiteRedirectLocation);
  ReadStoredObjectHeaders(r, headers, out);
  if (r.error()) return r.error();
  return out;
}

// Reads headers only. Content-Length is the length of this reply's body, which for a ranged read
// is the size of the part; Content-Range then carries the whole object's size.
Result<GetObjectOutput> DecodeGetObject(const Headers& headers) {
  FieldReader r(kHeaderFault);
  GetObjectOutput out;
  r.String(HeaderValue(headers, "Accept-Ranges"), out.AcceptRanges);
  r.Int(HeaderValue(headers, "Content-Length"), out.ContentLength);
  r.String(HeaderValue(headers, "Content-Range"), out.ContentRange);
  r.String(HeaderValue(headers, "Content-Type"), out.ContentType);
  r.String(HeaderValue(headers, "ETag"), out.ETag);
  r.HttpTime(HeaderValue(headers, "Last-Modified"), out.LastModified);
  out.Metadata = DecodeMetadata(headers);
  r.String(HeaderValue(headers, "x-amz-version-id"), out.VersionId);
  if (r.error()) return r.error();
  return out;
}

// Returns a plain record without asking error(), which holds only while each field here is read
// with String. A typed field would need a Result, or its error would be lost.
PutObjectOutput DecodePutObject(const Headers& headers) {
  FieldReader r(kHeaderFault);
  PutObjectOutput out;
  r.String(HeaderValue(headers, "ETag"), out.ETag);
  ReadStoredObjectHeaders(r, headers, out);
  return out;
}

DeleteObjectOutput DecodeDeleteObject(const Headers& headers) {
  DeleteObjectOutput out;
  // The record has no way to carry an error; a delete marker header that is
  // not a boolean is left out.
  if (const std::string* v = HeaderValue(headers, "x-amz-delete-marker")) {
    bool b = false;
    std::string why;
    // The parse goes to a local first, so DeleteMarker stays unset when the text is refused.
    if (ParseBool(*v, &b, &why)) out.DeleteMarker = b;
  }
  if (const std::string* v = HeaderValue(headers, "x-amz-request-charged")) out.RequestCharged = *v;
  if (const std::string* v = HeaderValue(headers, "x-amz-version-id")) out.VersionId = *v;
  return out;
}

// A reply without a Location header, or with an empty one, leaves the field unset.
CreateBucketOutput DecodeCreateBucket(const Headers& headers) {
  CreateBucketOutput out;
  if (const std::string* v = HeaderValue(headers, "Location")) out.Location = *v;
  return out;
}

// False means the document is not an S3 error, and `*out` is then untouched. On true all three
// texts are overwritten, with "" for a missing child, so nothing stale remains from an earlier
// use.
bool DecodeErrorDocument(const XmlNode& root, ErrorDocument* out) {
  if (root.name != "Error") return false;
  auto text = [&](const char* name) {
    const std::string* t = ChildText(root, name);
    return t ? *t : std::string();
  };
  out->code = text("Code");
  out->message = text("Message");
  out->request_id = text("RequestId");
  return true;
}

// Puts a capital at the start and after each '-', and lower case elsewhere: "x-amz-ID" becomes
// "X-Amz-Id". A name with a byte that HTTP does not allow there, such as a space, is returned
// unchanged.
std::string CanonicalHeaderName(const std::string& name) {
  for (char c : name)
    if (!IsTokenByte(static_cast<unsigned char>(c))) return name;
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Set from the character just handled, so it speaks for the next one. Digits and signs pass
    // through unchanged, and a letter after a digit is lowered: "1A" becomes "1a".
    upper = c == '-';
  }
  return out;
}

namespace {

struct StatusReason {
  int status;
  const char* reason;
};

// No status appears twice, so the order of the rows does not affect ReasonPhrase.
constexpr StatusReason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Scans the table from the start and returns a copy of the phrase. A status without a row gives
// "", so a caller that shows the phrase must cope with an empty one.
std::string ReasonPhrase(int status) {
  for (const StatusReason& r : kReasons)
    if (r.status == status) return r.reason;
  return "";
}

}  // namespace rerizad::storage
