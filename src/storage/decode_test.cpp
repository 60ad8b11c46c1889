/*
 * Checks the decoders with GoogleTest by feeding them small XML texts and header lists and
 * comparing the optional fields of the records they return. Parse and MakeHeaders build the
 * inputs; listing tests then run DecodeListObjects and, for encoded names, DecodeUrlEncodedNames
 * on a copy of its record. Much of the work lies in telling a field that is unset from one that
 * holds zero, false or an empty value. Tables of cases cover the edges of number, boolean, time,
 * escape and header name handling.
 */
#include "storage/decode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "storage/storage_error.h"

namespace rerizad::storage {
namespace {

// Uses EXPECT, not ASSERT, because ASSERT needs a function that returns void. A badly formed test
// document is therefore reported with the parser's fault, but the test goes on with whatever root
// there is.
XmlNode Parse(const std::string& doc) {
  XmlParseResult r = ParseXml(doc);
  EXPECT_TRUE(r.complete) << r.fault;
  return r.root;
}

// Takes a list of pairs, not a map, so a test can fix the order of headers and send one name twice
// in different spellings.
Headers MakeHeaders(std::vector<std::pair<std::string, std::string>> items) {
  Headers h;
  h.items = std::move(items);
  return h;
}

// Its two entries differ on purpose in what they exercise: the first has an Owner and writes the
// quotes of its ETag as &quot;, the second has no Owner, plain quotes, a Size of 0 and a time with
// a fraction of a second.
const char kListObjectsReply[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
    "  <Name>photos</Name>\n"
    "  <Prefix>2016/</Prefix>\n"
    "  <Marker></Marker>\n"
    "  <NextMarker>2016/b.jpg</NextMarker>\n"
    "  <MaxKeys>2</MaxKeys>\n"
    "  <Delimiter>/</Delimiter>\n"
    "  <IsTruncated>true</IsTruncated>\n"
    "  <Contents>\n"
    "    <Key>2016/a.jpg</Key>\n"
    "    <LastModified>2017-03-01T06:05:09.000Z</LastModified>\n"
    "    <ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag>\n"
    "    <Size>1024</Size>\n"
    "    <Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f</ID>"
    "<DisplayName>webfile</DisplayName></Owner>\n"
    "    <StorageClass>STANDARD</StorageClass>\n"
    "  </Contents>\n"
    "  <Contents>\n"
    "    <Key>2016/b.jpg</Key>\n"
    "    <LastModified>2017-03-02T00:00:00.250Z</LastModified>\n"
    "    <ETag>\"92eb5ffee6ae2fec3ad71c777531578f\"</ETag>\n"
    "    <Size>0</Size>\n"
    "    <StorageClass>LINE</StorageClass>\n"
    "  </Contents>\n"
    "  <CommonPrefixes><Prefix>2016/raw/</Prefix></CommonPrefixes>\n"
    "  <CommonPrefixes><Prefix>2016/thumbs/</Prefix></CommonPrefixes>\n"
    "</ListBucketResult>\n";

TEST(DecodeListObjects, RealisticReply) {
  // The parsed tree is a temporary that is gone after this statement. The checks below still hold
  // because the decoder copies texts into the record.
  Result<ListObjectsOutput> r = DecodeListObjects(Parse(kListObjectsReply));
  // An ASSERT here, since the dereference on the next line needs a record to be there.
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  const ListObjectsOutput& out = *r;
  EXPECT_EQ(out.Name, "photos");
  EXPECT_EQ(out.Prefix, "2016/");
  EXPECT_EQ(out.Marker, "");  // present but empty is not the same as absent
  EXPECT_EQ(out.NextMarker, "2016/b.jpg");
  EXPECT_EQ(out.MaxKeys, 2);
  EXPECT_EQ(out.Delimiter, "/");
  EXPECT_EQ(out.IsTruncated, true);
  // Comparing an unset optional with a value is false, so the EXPECT_EQ lines also prove that a
  // field is set; absence needs has_value, as here.
  EXPECT_FALSE(out.EncodingType.has_value());

  // Guards the dereferences that follow: reading an unset optional or a missing element would be
  // undefined behaviour rather than a failed check.
  ASSERT_TRUE(out.Contents.has_value());
  ASSERT_EQ(out.Contents->size(), 2u);
  const ObjectEntry& a = (*out.Contents)[0];
  EXPECT_EQ(a.Key, "2016/a.jpg");
  // The quotes are part of the ETag and stay. The entity form in the reply has become the same
  // character as the plain quotes of the second entry.
  EXPECT_EQ(a.ETag, "\"0cc175b9c0f1b6a831c399e269772661\"");
  EXPECT_EQ(a.Size, 1024);
  EXPECT_EQ(a.StorageClass, "STANDARD");
  ASSERT_TRUE(a.LastModified.has_value());
  EXPECT_EQ(FormatTimeWithZone(*a.LastModified), "2017-03-01 06:05:09 +0000 UTC");
  ASSERT_TRUE(a.Owner.has_value());
  EXPECT_EQ(a.Owner->ID, "75aa57f09aa0c8caeab4f8c24e99d10f");
  EXPECT_EQ(a.Owner->DisplayName, "webfile");

  const ObjectEntry& b = (*out.Contents)[1];
  EXPECT_EQ(b.Key, "2016/b.jpg");
  EXPECT_EQ(b.ETag, "\"92eb5ffee6ae2fec3ad71c777531578f\"");
  EXPECT_EQ(b.Size, 0);
  // The missing Owner element must leave the field unset, not set to an Owner with no fields.
  EXPECT_FALSE(b.Owner.has_value());
  ASSERT_TRUE(b.LastModified.has_value());
  // The fraction .250 must survive decoding; the formatter prints it without its trailing zero.
  EXPECT_EQ(FormatTimeWithZone(*b.LastModified), "2017-03-02 00:00:00.25 +0000 UTC");

  ASSERT_TRUE(out.CommonPrefixes.has_value());
  ASSERT_EQ(out.CommonPrefixes->size(), 2u);
  EXPECT_EQ((*out.CommonPrefixes)[0].Prefix, "2016/raw/");
  EXPECT_EQ((*out.CommonPrefixes)[1].Prefix, "2016/thumbs/");
}

// Lists without entries stay unset instead of becoming empty vectors, and an element that says
// false still sets its field.
TEST(DecodeListObjects, AbsentElementsStayUnset) {
  Result<ListObjectsOutput> r =
      DecodeListObjects(Parse("<ListBucketResult><Name>empty</Name><IsTruncated>false</IsTruncated>"
                              "</ListBucketResult>"));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_FALSE(r->Contents.has_value());
  EXPECT_FALSE(r->CommonPrefixes.has_value());
  EXPECT_FALSE(r->NextMarker.has_value());
  EXPECT_FALSE(r->MaxKeys.has_value());
  EXPECT_EQ(r->IsTruncated, false);
  EXPECT_EQ(r->Name, "empty");

  // Nothing parsed at all (an empty body) decodes to an empty record.
  Result<ListObjectsOutput> none = DecodeListObjects(XmlNode{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Contents.has_value());
  EXPECT_FALSE(none->Name.has_value());
}

// Each case spoils one scalar of a listing and expects the complete error text, so the wording of
// the parse errors is fixed here as well. Cases inside Contents show that an error in an entry
// fails the whole listing.
TEST(DecodeListObjects, MalformedScalarsAreDecodingErrors) {
  struct Case {
    const char* doc;
    const char* cause;
  };
  // A blank before the digits and a fraction are refused, since the number parser skips nothing.
  // An empty MaxKeys element is an error too, whereas leaving the element out is fine.
  const Case cases[] = {
      {"<R><MaxKeys>ten</MaxKeys></R>", "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {"<R><MaxKeys></MaxKeys></R>", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"<R><MaxKeys> 5</MaxKeys></R>", "strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"<R><MaxKeys>9223372036854775808</MaxKeys></R>",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"<R><Contents><Size>1.5</Size></Contents></R>",
       "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"<R><IsTruncated>yes</IsTruncated></R>",
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"<R><Contents><LastModified>yesterday</LastModified></Contents></R>",
       "parsing time \"yesterday\": not an ISO 8601 time"},
  };
  for (const Case& c : cases) {
    // Puts the document into any failure message, as the checks in the loop share the same source
    // lines for all cases.
    SCOPED_TRACE(c.doc);
    Result<ListObjectsOutput> r = DecodeListObjects(Parse(c.doc));
    ASSERT_FALSE(r.ok());
    // Gives access to the storage error behind the general one; the pointer is checked before it
    // is used.
    const StorageError* se = AsStorageError(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code(), "SerializationError");
    // Compares all three parts at once: the code, the context for XML bodies and, on its own line,
    // the cause from the parser.
    EXPECT_EQ(ErrorText(r.error()),
              std::string("SerializationError: failed to decode REST XML response\n"
                          "caused by: ") +
                  c.cause);
  }
}

// The two ends of the 64-bit range must be accepted exactly. The minimum has a magnitude one
// larger than the maximum, so it would not fit if digits were summed as a positive number and
// negated afterwards.
TEST(DecodeListObjects, IntegerLimits) {
  Result<ListObjectsOutput> hi =
      DecodeListObjects(Parse("<R><MaxKeys>9223372036854775807</MaxKeys></R>"));
  ASSERT_TRUE(hi.ok());
  EXPECT_EQ(hi->MaxKeys, INT64_MAX);
  Result<ListObjectsOutput> lo =
      DecodeListObjects(Parse("<R><MaxKeys>-9223372036854775808</MaxKeys></R>"));
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(lo->MaxKeys, INT64_MIN);
}

TEST(DecodeUrlEncodedNames, EveryNameOfAUrlEncodedListingIsDecoded) {
  // Each encoded text once in every name field of the listing.
  struct Case {
    const char* encoded;
    std::string plain;
  };
  // The escapes cover control bytes, both cases of hex digits, multi-byte UTF-8 and bytes that are
  // not valid UTF-8, since decoding works on bytes and checks no character set. "a+b%2Bc%20d"
  // shows that a bare plus is a blank while an escaped one is a plus.
  const Case cases[] = {
      {"ctl%01key", "ctl\x01key"},
      {"line%0Abreak%0d%0A", "line\nbreak\r\n"},
      {"esc%1B%5B31m%7F", "esc\x1b[31m\x7f"},
      {"a+b%2Bc%20d", "a b+c d"},
      {"100%2541", "100%41"},  // decoded once, not twice
      {"%E2%82%AC/%C3%A9/", "\xE2\x82\xAC/\xC3\xA9/"},
      {"%ff%FE", "\xff\xfe"},
      {"plain/name.txt", "plain/name.txt"},
      {"", ""},
      // Not an escape: left as it is.
      {"50%off%", "50%off%"},
      {"%4", "%4"},
      {"%%41", "%A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    const std::string e = c.encoded;
    // The second key has an "x" added, so the last key differs from NextMarker and the page's
    // common prefix is the name it matches. As "x" is no hex digit, it cannot complete an escape:
    // "%4" becomes "%4x" and still stays as it is.
    Result<ListObjectsOutput> r = DecodeListObjects(
        Parse("<ListBucketResult><Name>b</Name><Prefix>" + e + "</Prefix><Marker>" + e +
              "</Marker><NextMarker>" + e + "</NextMarker><Delimiter>" + e +
              "</Delimiter><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
              "<Contents><Key>" +
              e +
              "</Key><ETag>\"a%01\"</ETag></Contents>"
              "<Contents><Key>" +
              e +
              "x</Key></Contents>"
              "<CommonPrefixes><Prefix>" +
              e + "</Prefix></CommonPrefixes></ListBucketResult>"));
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    // Decoding changes the record in place, so the test works on its own copy.
    ListObjectsOutput out = *r;
    DecodeUrlEncodedNames(out);
    EXPECT_EQ(out.Prefix, c.plain);
    EXPECT_EQ(out.Marker, c.plain);
    EXPECT_EQ(out.NextMarker, c.plain);
    EXPECT_EQ(out.Delimiter, c.plain);
    ASSERT_EQ(out.Contents->size(), 2u);
    EXPECT_EQ((*out.Contents)[0].Key, c.plain);
    EXPECT_EQ((*out.Contents)[1].Key, c.plain + "x");
    EXPECT_EQ((*out.CommonPrefixes)[0].Prefix, c.plain);
    // Only the names are encoded; the rest stays as sent.
    EXPECT_EQ((*out.Contents)[0].ETag, "\"a%01\"");
    EXPECT_EQ(out.Name, "b");
    // The record now holds the names as stored.
    EXPECT_FALSE(out.EncodingType.has_value());
  }
}

TEST(DecodeUrlEncodedNames, NextMarkerSentUnencodedIsKeptAsSent) {
  // An encoded listing's NextMarker names the page's last key or last
  // common prefix; some services send it encoded, others as it is.
  struct Case {
    const char* name;
    std::string keys;      // <Contents> elements, names encoded
    std::string prefixes;  // <CommonPrefixes> elements, names encoded
    std::string next;      // NextMarker as sent
    std::string want;
  };
  // Wraps each name in its element without encoding it, so the cases spell the names exactly as a
  // service would send them.
  const auto keys = [](std::initializer_list<const char*> names) {
    std::string x;
    for (const char* n : names) x += std::string("<Contents><Key>") + n + "</Key></Contents>";
    return x;
  };
  const auto prefixes = [](std::initializer_list<const char*> names) {
    std::string x;
    for (const char* n : names)
      x += std::string("<CommonPrefixes><Prefix>") + n + "</Prefix></CommonPrefixes>";
    return x;
  };
  // Pairs of cases send the same page with NextMarker encoded and unencoded and want one result.
  // With last key "a%2541", which decodes to "a%41", the marker "a%2541" does not match and is
  // decoded to "a%41"; the marker "a%41" matches and is kept, where decoding would have given
  // "aA".
  const std::vector<Case> cases = {
      {"encoded, a percent sign", keys({"a", "a%2541"}), "", "a%2541", "a%41"},
      {"unencoded, a percent sign", keys({"a", "a%2541"}), "", "a%41", "a%41"},
      {"encoded, a plus sign", keys({"a%2Bb"}), "", "a%2Bb", "a+b"},
      {"unencoded, a plus sign", keys({"a%2Bb"}), "", "a+b", "a+b"},
      {"encoded, a blank as a plus", keys({"b+c"}), "", "b+c", "b c"},
      {"encoded, a blank as %20", keys({"b%20c"}), "", "b%20c", "b c"},
      {"unencoded, a blank", keys({"b%20c"}), "", "b c", "b c"},
      {"encoded, a control character", keys({"l%0Am"}), "", "l%0Am", "l\nm"},
      {"encoded last common prefix", keys({"a"}), prefixes({"p%2B/", "q%2541/"}), "q%2541/",
       "q%41/"},
      {"unencoded last common prefix", keys({"a"}), prefixes({"p%2B/", "q%2541/"}), "q%41/",
       "q%41/"},
      {"unencoded last key with prefixes before it", keys({"z+%2541"}), prefixes({"a%2B/"}),
       "z %41", "z %41"},
      // Equal to a name that is not the last: not what a service sends
      // unencoded, so decoded as the encoding says.
      {"equal to an earlier key", keys({"a%2541", "b"}), "", "a%41", "aA"},
      {"a token naming no entry", keys({"k"}), "", "7f3a%41+x", "7f3aA x"},
      {"no entries", "", "", "n%2541", "n%41"},
      {"nothing to decode", keys({"plain"}), "", "plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NextMarker stands before the entries here, which is allowed because the decoder looks
    // elements up by name. The choice is made afterwards on the complete record.
    Result<ListObjectsOutput> r = DecodeListObjects(
        Parse("<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
              "<NextMarker>" +
              c.next + "</NextMarker>" + c.keys + c.prefixes + "</ListBucketResult>"));
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    ListObjectsOutput out = *r;
    DecodeUrlEncodedNames(out);
    // The wanted value is the marker in stored form, the one from which a listing can be resumed
    // without skipping keys.
    EXPECT_EQ(out.NextMarker, c.want);
  }
}

TEST(DecodeUrlEncodedNames, OtherEncodingsAndAbsentFieldsAreLeftAlone) {
  // Starts inside a Contents element that is opened where the document is put together. The names
  // hold a plus and an escape, so any decoding would show.
  const std::string body = "<Key>a+b%41</Key></Contents><Prefix>p%41</Prefix></ListBucketResult>";
  for (const std::string encoding : {"", "<EncodingType>gzip</EncodingType>"}) {
    SCOPED_TRACE(encoding);
    Result<ListObjectsOutput> r =
        DecodeListObjects(Parse("<ListBucketResult>" + encoding + "<Contents>" + body));
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    ListObjectsOutput out = *r;
    DecodeUrlEncodedNames(out);
    EXPECT_EQ((*out.Contents)[0].Key, "a+b%41");
    EXPECT_EQ(out.Prefix, "p%41");
    // r still holds the record from before the call, so this checks that EncodingType was neither
    // cleared nor changed.
    EXPECT_EQ(out.EncodingType, r->EncodingType);
  }
  // Names the reply did not carry stay unset.
  Result<ListObjectsOutput> r = DecodeListObjects(
      Parse("<ListBucketResult><EncodingType>url</EncodingType><Contents><Size>1</Size></Contents>"
            "</ListBucketResult>"));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  ListObjectsOutput out = *r;
  DecodeUrlEncodedNames(out);
  // Unset names must not turn into empty strings, even though the listing is marked as URL-encoded
  // and its entry exists.
  EXPECT_FALSE((*out.Contents)[0].Key.has_value());
  EXPECT_FALSE(out.Prefix.has_value());
  EXPECT_FALSE(out.NextMarker.has_value());
  // Also covers the NextMarker check running on a page whose last entry has no Key and which has
  // no common prefixes.
  EXPECT_FALSE(out.CommonPrefixes.has_value());
}

TEST(DecodeListBuckets, BucketsAndOwner) {
  Result<ListBucketsOutput> r = DecodeListBuckets(
      Parse("<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Owner><ID>id1</ID><DisplayName>ann</DisplayName></Owner>"
            "<Buckets><Bucket><Name>photos</Name>"
            "<CreationDate>2016-12-31T23:59:59.000Z</CreationDate></Bucket>"
            "<Bucket><Name>docs</Name></Bucket></Buckets>"
            "</ListAllMyBucketsResult>"));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  ASSERT_TRUE(r->Buckets.has_value());
  // Both buckets are kept in document order; the second lacks a CreationDate and must not inherit
  // the one before it.
  ASSERT_EQ(r->Buckets->size(), 2u);
  EXPECT_EQ((*r->Buckets)[0].Name, "photos");
  ASSERT_TRUE((*r->Buckets)[0].CreationDate.has_value());
  EXPECT_EQ(FormatTimeWithZone(*(*r->Buckets)[0].CreationDate), "2016-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ((*r->Buckets)[1].Name, "docs");
  EXPECT_FALSE((*r->Buckets)[1].CreationDate.has_value());
  ASSERT_TRUE(r->Owner.has_value());
  EXPECT_EQ(r->Owner->ID, "id1");
  EXPECT_EQ(r->Owner->DisplayName, "ann");

  // An empty Buckets element is treated like a missing one: the list is unset, not set with no
  // entries.
  Result<ListBucketsOutput> empty =
      DecodeListBuckets(Parse("<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Buckets.has_value());
  EXPECT_FALSE(empty->Owner.has_value());
}

// One record is filled from two sources, ETag and LastModified from the body and the rest from
// headers. The version header is written in another case than the decoder's lookup name, so this
// also relies on lookups ignoring case.
TEST(DecodeCopyObject, ResultAndHeaders) {
  Result<CopyObjectOutput> r = DecodeCopyObject(
      Parse("<CopyObjectResult><LastModified>2017-03-01T06:05:09.000Z</LastModified>"
            "<ETag>\"abc\"</ETag></CopyObjectResult>"),
      MakeHeaders({{"X-Amz-Version-Id", "v2"},
                   {"x-amz-copy-source-version-id", "v1"},
                   {"x-amz-server-side-encryption", "AES256"},
                   {"x-amz-expiration", ""}}));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  ASSERT_TRUE(r->CopyObjectResult.has_value());
  EXPECT_EQ(r->CopyObjectResult->ETag, "\"abc\"");
  ASSERT_TRUE(r->CopyObjectResult->LastModified.has_value());
  EXPECT_EQ(FormatTimeWithZone(*r->CopyObjectResult->LastModified),
            "2017-03-01 06:05:09 +0000 UTC");
  EXPECT_EQ(r->VersionId, "v2");
  EXPECT_EQ(r->CopySourceVersionId, "v1");
  EXPECT_EQ(r->ServerSideEncryption, "AES256");
  EXPECT_FALSE(r->Expiration.has_value());  // empty header value counts as absent
  EXPECT_FALSE(r->SSEKMSKeyId.has_value());
}

TEST(DecodeHeadObject, AllHeaders) {
  // Sends every header that the decoder reads, several in a spelling other than the decoder's,
  // such as "-md5" for "-MD5". The last four test metadata: two spellings of one key, a name in
  // capitals and a name that merely begins like the metadata prefix.
  Headers h = MakeHeaders({
      {"accept-ranges", "bytes"},
      {"Cache-Control", "no-cache"},
      {"Content-Disposition", "attachment"},
      {"Content-Encoding", "gzip"},
      {"Content-Language", "en"},
      {"Content-Length", "4096"},
      {"Content-Type", "image/jpeg"},
      {"X-Amz-Delete-Marker", "false"},
      {"ETag", "\"abc\""},
      {"x-amz-expiration", "expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\""},
      {"Expires", "Thu, 01 Dec 1994 16:00:00 GMT"},
      {"Last-Modified", "Wed, 01 Mar 2017 06:05:09 GMT"},
      {"x-amz-missing-meta", "2"},
      {"x-amz-mp-parts-count", "3"},
      {"x-amz-replication-status", "COMPLETED"},
      {"x-amz-request-charged", "requester"},
      {"x-amz-restore", "ongoing-request=\"false\""},
      {"x-amz-server-side-encryption-customer-algorithm", "AES256"},
      {"x-amz-server-side-encryption-customer-key-md5", "md5=="},
      {"x-amz-server-side-encryption-aws-kms-key-id", "kms-1"},
      {"x-amz-server-side-encryption", "aws:kms"},
      {"x-amz-storage-class", "LINE"},
      {"x-amz-version-id", "v9"},
      {"x-amz-website-redirect-location", "/other"},
      {"x-amz-meta-author", "ann"},
      {"X-AMZ-META-CAMERA-MODEL", "x100"},
      {"x-amz-meta-Author", "second value is ignored"},
      {"x-amz-metadata-directive", "COPY"},
  });
  Result<HeadObjectOutput> r = DecodeHeadObject(h);
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  const HeadObjectOutput& o = *r;
  EXPECT_EQ(o.AcceptRanges, "bytes");
  // Each field is compared with its own value, as most of these are strings and a swapped header
  // name would otherwise go unseen.
  EXPECT_EQ(o.CacheControl, "no-cache");
  EXPECT_EQ(o.ContentDisposition, "attachment");
  EXPECT_EQ(o.ContentEncoding, "gzip");
  EXPECT_EQ(o.ContentLanguage, "en");
  EXPECT_EQ(o.ContentLength, 4096);
  EXPECT_EQ(o.ContentType, "image/jpeg");
  EXPECT_EQ(o.DeleteMarker, false);
  EXPECT_EQ(o.ETag, "\"abc\"");
  EXPECT_EQ(o.Expiration, "expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\"");
  // Expires is compared as text since it is not parsed; Last-Modified below is a time.
  EXPECT_EQ(o.Expires, "Thu, 01 Dec 1994 16:00:00 GMT");
  ASSERT_TRUE(o.LastModified.has_value());
  EXPECT_EQ(FormatTimeWithZone(*o.LastModified), "2017-03-01 06:05:09 +0000 UTC");
  EXPECT_EQ(o.MissingMeta, 2);
  EXPECT_EQ(o.PartsCount, 3);
  EXPECT_EQ(o.ReplicationStatus, "COMPLETED");
  EXPECT_EQ(o.RequestCharged, "requester");
  EXPECT_EQ(o.Restore, "ongoing-request=\"false\"");
  EXPECT_EQ(o.SSECustomerAlgorithm, "AES256");
  EXPECT_EQ(o.SSECustomerKeyMD5, "md5==");
  EXPECT_EQ(o.SSEKMSKeyId, "kms-1");
  EXPECT_EQ(o.ServerSideEncryption, "aws:kms");
  EXPECT_EQ(o.StorageClass, "LINE");
  EXPECT_EQ(o.VersionId, "v9");
  EXPECT_EQ(o.WebsiteRedirectLocation, "/other");
  ASSERT_TRUE(o.Metadata.has_value());
  // Comparing the whole map also proves what is not in it. "author" and "Author" share the key
  // "Author" and the first value stays; "x-amz-metadata-directive" adds nothing.
  EXPECT_EQ(*o.Metadata, (StringMap{{"Author", "ann"}, {"Camera-Model", "x100"}}));
}

TEST(DecodeHeadObject, MetadataAlwaysPresentOtherFieldsOnlyWhenSent) {
  // The Server header is one the decoder does not look for, and it must pass without an error.
  Result<HeadObjectOutput> r =
      DecodeHeadObject(MakeHeaders({{"Content-Length", "0"}, {"Server", "AmazonS3"}}));
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  ASSERT_TRUE(r->Metadata.has_value());
  EXPECT_TRUE(r->Metadata->empty());
  // A length of zero is a real value and must not be mistaken for a missing header.
  EXPECT_EQ(r->ContentLength, 0);
  EXPECT_FALSE(r->ETag.has_value());
  EXPECT_FALSE(r->LastModified.has_value());
  EXPECT_FALSE(r->DeleteMarker.has_value());
}

TEST(DecodeHeadObject, MalformedHeadersAreDecodingErrors) {
  // One bad value for each kind of typed header. The time is well-formed ISO 8601, which is right
  // in an XML body but refused in Last-Modified, where an HTTP date is expected.
  const std::pair<const char*, const char*> cases[] = {
      {"Content-Length", "12kB"},
      {"x-amz-mp-parts-count", "many"},
      {"x-amz-delete-marker", "maybe"},
      {"Last-Modified", "2017-03-01T06:05:09Z"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    Result<HeadObjectOutput> r = DecodeHeadObject(MakeHeaders({{name, value}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorCode(r.error()), "SerializationError");
    // Looks just for the offending value in the text, so the exact wording of header errors is
    // left open here.
    EXPECT_NE(ErrorText(r.error()).find(value), std::string::npos) << ErrorText(r.error());
  }
}

TEST(DecodeHeaderRecords, PutDeleteGetCreate) {
  // "Etag" differs in case from the "ETag" the decoder asks for. Content-Length has no field in
  // this record and is passed over.
  PutObjectOutput put = DecodePutObject(
      MakeHeaders({{"Etag", "\"e1\""}, {"x-amz-version-id", "v1"}, {"Content-Length", "0"}}));
  EXPECT_EQ(put.ETag, "\"e1\"");
  EXPECT_EQ(put.VersionId, "v1");
  EXPECT_FALSE(put.Expiration.has_value());
  EXPECT_FALSE(put.ServerSideEncryption.has_value());

  DeleteObjectOutput del = DecodeDeleteObject(
      MakeHeaders({{"x-amz-delete-marker", "true"}, {"x-amz-version-id", "dm1"}}));
  EXPECT_EQ(del.DeleteMarker, true);
  EXPECT_EQ(del.VersionId, "dm1");
  EXPECT_FALSE(del.RequestCharged.has_value());

  // With no headers at all, DeleteMarker must be unset, not false, so a caller can tell that the
  // service said nothing.
  DeleteObjectOutput bare = DecodeDeleteObject(MakeHeaders({}));
  EXPECT_FALSE(bare.DeleteMarker.has_value());
  EXPECT_FALSE(bare.VersionId.has_value());

  // Metadata keys are put in canonical form here too: the part "a-b" after the prefix becomes
  // "A-B".
  Result<GetObjectOutput> get = DecodeGetObject(MakeHeaders(
      {{"Content-Length", "5"}, {"Content-Range", "bytes 0-4/9"}, {"x-amz-meta-a-b", "c"}}));
  ASSERT_TRUE(get.ok()) << ErrorText(get.error());
  EXPECT_EQ(get->ContentLength, 5);
  EXPECT_EQ(get->ContentRange, "bytes 0-4/9");
  EXPECT_EQ(get->Metadata, (StringMap{{"A-B", "c"}}));

  EXPECT_EQ(DecodeCreateBucket(MakeHeaders({{"location", "/photos"}})).Location, "/photos");
  EXPECT_FALSE(DecodeCreateBucket(MakeHeaders({})).Location.has_value());
}

TEST(DecodeErrorDocument, ErrorRootOnly) {
  // The document also has a BucketName element, which has no field in the record and is ignored.
  ErrorDocument doc;
  ASSERT_TRUE(DecodeErrorDocument(
      Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code>"
            "<Message>The specified bucket does not exist</Message>"
            "<BucketName>nope</BucketName><RequestId>4442587FB7D0A2F9</RequestId></Error>"),
      &doc));
  EXPECT_EQ(doc.code, "NoSuchBucket");
  EXPECT_EQ(doc.message, "The specified bucket does not exist");
  EXPECT_EQ(doc.request_id, "4442587FB7D0A2F9");

  // An error document need not be complete: a missing Message or RequestId gives an empty string,
  // and the result is still true.
  ErrorDocument partial;
  ASSERT_TRUE(DecodeErrorDocument(Parse("<Error><Code>AccessDenied</Code></Error>"), &partial));
  EXPECT_EQ(partial.code, "AccessDenied");
  EXPECT_EQ(partial.message, "");
  EXPECT_EQ(partial.request_id, "");

  // Starts with a recognisable code, to show that a root with another name, or none, returns false
  // without writing to the record.
  ErrorDocument untouched{"keep", "", ""};
  EXPECT_FALSE(DecodeErrorDocument(Parse("<ListBucketResult/>"), &untouched));
  EXPECT_FALSE(DecodeErrorDocument(XmlNode{}, &untouched));
  EXPECT_EQ(untouched.code, "keep");
}

TEST(CanonicalHeaderName, Forms) {
  // Capitals inside a word are lowered as well as first letters raised: "x-amz-META-foo" gives
  // "X-Amz-Meta-Foo". In "a--b" the second hyphen keeps the next letter due for a capital, and in
  // "1st-place" the digit takes the place of the first letter.
  const std::pair<const char*, const char*> cases[] = {
      {"author", "Author"},
      {"camera-model", "Camera-Model"},
      {"CAMERA-MODEL", "Camera-Model"},
      {"x-amz-META-foo", "X-Amz-Meta-Foo"},
      {"a--b", "A--B"},
      {"-lead", "-Lead"},
      {"1st-place", "1st-Place"},
      {"", ""},
      {"has space", "has space"},  // not a header token: left as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

TEST(ReasonPhrase, StandardPhrases) {
  // The last four have no entry in the table and must give an empty phrase: zero, numbers outside
  // the assigned ones, and 306, which sits between two that are listed.
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {0, ""},
      {299, ""},
      {306, ""},
      {999, ""},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(ReasonPhrase(status), want) << status;
}

}  // namespace
}  // namespace rerizad::storage
