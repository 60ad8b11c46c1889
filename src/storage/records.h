// Request and reply records of the storage operations. Each record lists its
// fields once, in the order of the S3 API shape it mirrors, through
// ForEachField; the record printer and the tests walk that list. Optional
// fields that the service did not send stay unset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/body.h"
#include "util/time.h"

namespace rerizad::storage {

using OptString = std::optional<std::string>;
using OptInt = std::optional<int64_t>;
using OptBool = std::optional<bool>;
using OptTime = std::optional<Time>;
using StringMap = std::map<std::string, std::string>;

// Passes a member to the visitor under its own identifier: RERIZAD_FIELD(Key) becomes f("Key",
// Key). Renaming a member therefore changes the text users see, and the visitor parameter must be
// called f. A member left out of ForEachField still compiles but is never printed.
#define RERIZAD_FIELD(name) f(#name, name)

// ---- shared shapes ----

struct Owner {
  OptString DisplayName;
  OptString ID;
  // The method is const, so a visitor can read the fields but not change them. Its presence is
  // also what makes printer::IsRecord treat the type as a record.
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(DisplayName);
    RERIZAD_FIELD(ID);
  }
};

struct BucketEntry {  // the Bucket shape of ListBuckets
  // Holds a parsed Time rather than the text of the reply, so it prints through
  // FormatTimeWithZone.
  OptTime CreationDate;
  OptString Name;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(CreationDate);
    RERIZAD_FIELD(Name);
  }
};

struct CommonPrefix {
  // Optional like the other names, so code that reads it must allow for unset as well as empty;
  // LastName in listing.cpp passes over both.
  OptString Prefix;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Prefix);
  }
};

struct ObjectEntry {  // the Object shape of ListObjects
  // The tag is plain text that may carry quotes and upper-case digits. Compare two of them through
  // EtagText, not directly.
  OptString ETag;
  OptString Key;
  OptTime LastModified;
  // The type is qualified because the member has the same name: inside this struct, a bare Owner
  // would name the member.
  std::optional<storage::Owner> Owner;
  // Zero is a size like any other, so an empty object prints "Size: 0", while an unset size prints
  // nothing.
  OptInt Size;
  OptString StorageClass;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(ETag);
    RERIZAD_FIELD(Key);
    RERIZAD_FIELD(LastModified);
    RERIZAD_FIELD(Owner);
    RERIZAD_FIELD(Size);
    RERIZAD_FIELD(StorageClass);
  }
};

// ---- ListBuckets ----

struct ListBucketsInput {
  // A record without fields still needs this method, or the printer would not find a way to render
  // it. With nothing visited it prints as a pair of braces around an empty line.
  template <class F>
  void ForEachField(F&&) const {}
};

struct ListBucketsOutput {
  // Unset and empty differ: an unset list is skipped by the printer, while an empty one prints as
  // "[]".
  std::optional<std::vector<BucketEntry>> Buckets;
  std::optional<storage::Owner> Owner;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Buckets);
    RERIZAD_FIELD(Owner);
  }
};

// ---- ListObjects ----

struct ListObjectsInput {
  OptString Bucket;
  OptString Delimiter;
  // When the reply says its names are "url" encoded, DecodeUrlEncodedNames has to run before they
  // are compared or shown.
  OptString EncodingType;
  // The listing continues after this name. For the following page it takes the result of
  // NextListMarker, which refuses a marker equal to the current one.
  OptString Marker;
  OptInt MaxKeys;
  OptString Prefix;
  OptString RequestPayer;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(Delimiter);
    RERIZAD_FIELD(EncodingType);
    RERIZAD_FIELD(Marker);
    RERIZAD_FIELD(MaxKeys);
    RERIZAD_FIELD(Prefix);
    RERIZAD_FIELD(RequestPayer);
  }
};

struct ListObjectsOutput {
  // Paging reads this list together with Contents: the next page starts after the greater of the
  // two last names. With last key "a.txt" and last prefix "b/", the marker is "b/".
  std::optional<std::vector<CommonPrefix>> CommonPrefixes;
  std::optional<std::vector<ObjectEntry>> Contents;
  OptString Delimiter;
  // Also serves as a flag: DecodeUrlEncodedNames clears it after decoding, so a second call does
  // not decode a name such as "a%2Bb" twice.
  OptString EncodingType;
  // ShownNextMarker takes unset as false, so without this field only a non-empty NextMarker yields
  // a marker to show.
  OptBool IsTruncated;
  OptString Marker;
  OptInt MaxKeys;
  OptString Name;
  // NextListMarker falls back on this only when the page has neither a key nor a common prefix,
  // whereas ShownNextMarker prefers it.
  OptString NextMarker;
  OptString Prefix;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(CommonPrefixes);
    RERIZAD_FIELD(Contents);
    RERIZAD_FIELD(Delimiter);
    RERIZAD_FIELD(EncodingType);
    RERIZAD_FIELD(IsTruncated);
    RERIZAD_FIELD(Marker);
    RERIZAD_FIELD(MaxKeys);
    RERIZAD_FIELD(Name);
    RERIZAD_FIELD(NextMarker);
    RERIZAD_FIELD(Prefix);
  }
};

// ---- Buckets ----

struct HeadBucketInput {
  OptString Bucket;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
  }
};

struct HeadBucketOutput {
  template <class F>
  void ForEachField(F&&) const {}
};

struct CreateBucketConfiguration {
  OptString LocationConstraint;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(LocationConstraint);
  }
};

struct CreateBucketInput {
  OptString ACL;
  OptString Bucket;
  // Qualified for the same reason as Owner: member and type share a name. When set, it prints as a
  // nested record, indented two columns deeper.
  std::optional<storage::CreateBucketConfiguration> CreateBucketConfiguration;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(ACL);
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(CreateBucketConfiguration);
  }
};

struct CreateBucketOutput {
  OptString Location;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Location);
  }
};

struct DeleteBucketInput {
  OptString Bucket;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
  }
};

struct DeleteBucketOutput {
  template <class F>
  void ForEachField(F&&) const {}
};

// ---- Objects ----

struct HeadObjectInput {
  OptString Bucket;
  OptString Key;
  OptString Range;
  OptString VersionId;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(Key);
    RERIZAD_FIELD(Range);
    RERIZAD_FIELD(VersionId);
  }
};

struct HeadObjectOutput {
  OptString AcceptRanges;
  OptString CacheControl;
  OptString ContentDisposition;
  OptString ContentEncoding;
  OptString ContentLanguage;
  OptInt ContentLength;
  OptString ContentType;
  OptBool DeleteMarker;
  OptString ETag;
  OptString Expiration;
  // Kept as text, unlike LastModified, so a value that is no valid date can still be held and
  // shown.
  OptString Expires;
  OptTime LastModified;
  // A std::map, so entries print sorted by name rather than in arrival order, and each name occurs
  // once.
  std::optional<StringMap> Metadata;
  OptInt MissingMeta;
  OptInt PartsCount;
  OptString ReplicationStatus;
  OptString RequestCharged;
  OptString Restore;
  OptString SSECustomerAlgorithm;
  OptString SSECustomerKeyMD5;
  OptString SSEKMSKeyId;
  OptString ServerSideEncryption;
  OptString StorageClass;
  OptString VersionId;
  OptString WebsiteRedirectLocation;
  template <class F>
  void ForEachField(F&& f) const {
    // The list follows byte order, with upper case before lower: SSEKMSKeyId comes before
    // ServerSideEncryption and ETag before Expiration. A new field belongs at its place in that
    // order, as this is also the printed order.
    RERIZAD_FIELD(AcceptRanges);
    RERIZAD_FIELD(CacheControl);
    RERIZAD_FIELD(ContentDisposition);
    RERIZAD_FIELD(ContentEncoding);
    RERIZAD_FIELD(ContentLanguage);
    RERIZAD_FIELD(ContentLength);
    RERIZAD_FIELD(ContentType);
    RERIZAD_FIELD(DeleteMarker);
    RERIZAD_FIELD(ETag);
    RERIZAD_FIELD(Expiration);
    RERIZAD_FIELD(Expires);
    RERIZAD_FIELD(LastModified);
    RERIZAD_FIELD(Metadata);
    RERIZAD_FIELD(MissingMeta);
    RERIZAD_FIELD(PartsCount);
    RERIZAD_FIELD(ReplicationStatus);
    RERIZAD_FIELD(RequestCharged);
    RERIZAD_FIELD(Restore);
    RERIZAD_FIELD(SSECustomerAlgorithm);
    RERIZAD_FIELD(SSECustomerKeyMD5);
    RERIZAD_FIELD(SSEKMSKeyId);
    RERIZAD_FIELD(ServerSideEncryption);
    RERIZAD_FIELD(StorageClass);
    RERIZAD_FIELD(VersionId);
    RERIZAD_FIELD(WebsiteRedirectLocation);
  }
};

struct GetObjectInput {
  OptString Bucket;
  OptString Key;
  OptString Range;
  OptString VersionId;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(Key);
    RERIZAD_FIELD(Range);
    RERIZAD_FIELD(VersionId);
  }
};

// The reply of GetObject without its body (the body goes to a BodySink).
struct GetObjectOutput {
  OptString AcceptRanges;
  // For a range this counts the bytes of the range, not of the object: "bytes 0-99/1234" in
  // ContentRange goes with a length of 100.
  OptInt ContentLength;
  OptString ContentRange;
  OptString ContentType;
  OptString ETag;
  OptTime LastModified;
  std::optional<StringMap> Metadata;
  OptString VersionId;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(AcceptRanges);
    RERIZAD_FIELD(ContentLength);
    RERIZAD_FIELD(ContentRange);
    RERIZAD_FIELD(ContentType);
    RERIZAD_FIELD(ETag);
    RERIZAD_FIELD(LastModified);
    RERIZAD_FIELD(Metadata);
    RERIZAD_FIELD(VersionId);
  }
};

struct PutObjectInput {
  BodySource* Body = nullptr;  // not owned; printed as buffer(0x...)
  OptString Bucket;
  OptString ContentType;
  OptString Key;
  template <class F>
  void ForEachField(F&& f) const {
    // A null Body is skipped by IsSet, so the record then starts with Bucket.
    RERIZAD_FIELD(Body);
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(ContentType);
    RERIZAD_FIELD(Key);
  }
};

struct PutObjectOutput {
  OptString ETag;
  OptString Expiration;
  OptString RequestCharged;
  OptString SSECustomerAlgorithm;
  OptString SSECustomerKeyMD5;
  OptString SSEKMSKeyId;
  OptString ServerSideEncryption;
  OptString VersionId;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(ETag);
    RERIZAD_FIELD(Expiration);
    RERIZAD_FIELD(RequestCharged);
    RERIZAD_FIELD(SSECustomerAlgorithm);
    RERIZAD_FIELD(SSECustomerKeyMD5);
    RERIZAD_FIELD(SSEKMSKeyId);
    RERIZAD_FIELD(ServerSideEncryption);
    RERIZAD_FIELD(VersionId);
  }
};

struct CopyObjectInput {
  OptString Bucket;
  OptString ContentType;
  OptString CopySource;  // "/bucket/key", percent-encoded by the client when sent
  OptString Key;
  OptString MetadataDirective;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(ContentType);
    RERIZAD_FIELD(CopySource);
    RERIZAD_FIELD(Key);
    RERIZAD_FIELD(MetadataDirective);
  }
};

struct CopyObjectResult {
  OptString ETag;
  OptTime LastModified;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(ETag);
    RERIZAD_FIELD(LastModified);
  }
};

struct CopyObjectOutput {
  // DecodeCopyObject takes both the XML root and the headers; this nested record mirrors the XML
  // element of that name.
  std::optional<storage::CopyObjectResult> CopyObjectResult;
  OptString CopySourceVersionId;
  OptString Expiration;
  OptString RequestCharged;
  OptString SSECustomerAlgorithm;
  OptString SSECustomerKeyMD5;
  OptString SSEKMSKeyId;
  OptString ServerSideEncryption;
  OptString VersionId;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(CopyObjectResult);
    RERIZAD_FIELD(CopySourceVersionId);
    RERIZAD_FIELD(Expiration);
    RERIZAD_FIELD(RequestCharged);
    RERIZAD_FIELD(SSECustomerAlgorithm);
    RERIZAD_FIELD(SSECustomerKeyMD5);
    RERIZAD_FIELD(SSEKMSKeyId);
    RERIZAD_FIELD(ServerSideEncryption);
    RERIZAD_FIELD(VersionId);
  }
};

struct DeleteObjectInput {
  OptString Bucket;
  OptString Key;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(Bucket);
    RERIZAD_FIELD(Key);
  }
};

struct DeleteObjectOutput {
  // Three states: unset when the service said nothing, else the value it gave, so false is printed
  // and unset is not.
  OptBool DeleteMarker;
  OptString RequestCharged;
  OptString VersionId;
  template <class F>
  void ForEachField(F&& f) const {
    RERIZAD_FIELD(DeleteMarker);
    RERIZAD_FIELD(RequestCharged);
    RERIZAD_FIELD(VersionId);
  }
};

#undef RERIZAD_FIELD

// ---- Records of the client's own (never printed) ----

// The entries of a DeleteObjects reply: a key removed, with what the
// service says of it, or a key it could not remove.
struct DeletedKey {
  // Not optional, because DecodeDeleteObjects takes only entries that name a key.
  std::string key;
  OptBool delete_marker;
  OptString version_id;
};
struct KeyNotDeleted {
  std::string key;
  // Plain strings, so an absent code or message cannot be told from an empty one.
  std::string code;
  std::string message;
};
struct DeleteObjectsResult {
  // Each list keeps document order, but the order between removed and failed keys is lost by the
  // split.
  std::vector<DeletedKey> deleted;
  std::vector<KeyNotDeleted> errors;
};

// One multipart upload in progress, as ListMultipartUploads lists it.
struct UploadInProgress {
  std::string key;
  // One key can have several uploads in progress, so it takes key and upload id together to name
  // one.
  std::string upload_id;
  std::string initiator_id;
  // Unset means no time is known; 0 would be the epoch itself, so test for a value before
  // computing an age.
  std::optional<int64_t> initiated;  // seconds since the epoch
};

// A page of uploads in progress, and the service's clock when it answered
// (its Date header).
struct UploadsInProgress {
  std::vector<UploadInProgress> uploads;
  // DecodeMultipartUploads leaves this unset, so whoever holds the reply's headers has to fill it
  // in.
  std::optional<int64_t> server_time;
};

}  // namespace rerizad::storage
