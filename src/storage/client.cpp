/*
 * Builds one HTTP request for each storage operation and turns its reply into a typed result. A
 * Start method fills a Call with method, path, query, headers and body, then gives it to Issue
 * with a decoder; the request engine carries it out and the outcome reaches the caller through
 * done. Input that fails a check goes to Refuse instead, and no request is made. A Call only
 * points to its body: documents built here are kept alive by the decoder that captures them, while
 * bodies passed in stay the caller's to keep.
 */
#include "storage/client.h"

#include <algorithm>
#include <cstdlib>

#include "storage/decode.h"
#include "storage/digest.h"
#include "storage/request_bodies.h"
#include "storage/request_engine.h"
#include "storage/signer.h"
#include "storage/storage_error.h"
#include "storage/transport.h"
#include "util/text.h"
#include "util/time.h"

namespace rerizad::storage {

namespace {

// Validation of required parameters, in the order the input lists them.
class Validator {
 public:
  explicit Validator(std::string shape) : shape_(std::move(shape)) {}
  // Gathers problems instead of stopping at the first, so one error names them together. An unset
  // value is reported as missing; an empty one is reported only under min_one. A copy with no
  // Bucket and an empty Key thus yields "2 validation error(s) found." and two lines, Bucket
  // first.
  void Required(const char* field, const OptString& value, bool min_one = true) {
    if (!value) {
      problems_.push_back("missing required field, " + shape_ + "." + field + ".");
    } else if (min_one && value->empty()) {
      problems_.push_back("minimum field size of 1, " + shape_ + "." + field + ".");
    }
  }
  // A null Error means the input passed, which is what lets callers write `if (Error err = ...)`
  // before they dereference the optional fields.
  Error Done() const {
    if (problems_.empty()) return nullptr;
    std::string msg = std::to_string(problems_.size()) + " validation error(s) found.";
    for (const auto& p : problems_) msg += "\n- " + p;
    return std::make_shared<StorageError>("InvalidParameter", msg);
  }

 private:
  std::string shape_;
  std::vector<std::string> problems_;
};

// The refusal of an input without its bucket, or without the key of an
// input that has one.
template <class Input>
Error Invalid(const char* shape, const Input& in) {
  // The test for Key is made at compile time, so the same template takes bucket inputs, which have
  // no such member, and object inputs.
  Validator v(shape);
  v.Required("Bucket", in.Bucket);
  if constexpr (requires { in.Key; }) v.Required("Key", in.Key);
  return v.Done();
}

// Decodes the XML body of a successful reply; a document that breaks off
// is refused rather than read as a shorter listing.
template <class T, class Decode>
Result<T> DecodeXmlReply(const std::string& body, const Headers& headers, int status,
                         Decode decode) {
  XmlParseResult parsed = ParseXml(body);
  // Read before the checks because both failures below carry the request id along with the status.
  std::string request_id = headers.Get("x-amz-request-id");
  if (!parsed.complete)
    return SerializationError("failed to decode S3 XML response", status, request_id,
                              NewError(parsed.fault));
  Result<T> out = decode(parsed.root);
  // A well-formed document can still lack what the decoder needs; its error is wrapped in the same
  // way as a parse fault.
  if (!out.ok())
    return SerializationError("failed to decode S3 XML response", status, request_id, out.error());
  return out;
}

// The decoder of a reply whose XML document `decode` reads.
template <class T>
std::function<Result<T>(Reply&)> XmlDecoder(Result<T> (*decode)(const XmlNode&)) {
  // Only the function pointer is captured. The reply is borrowed for the length of the call, so a
  // decoder must copy what it keeps.
  return [decode](Reply& r) { return DecodeXmlReply<T>(r.body, r.headers, r.status, decode); };
}

// The decoder of a reply read from its headers alone.
template <class Out>
std::function<Result<Out>(Reply&)> HeaderDecoder(Out (*decode)(const Headers&)) {
  return [decode](Reply& r) -> Result<Out> { return decode(r.headers); };
}
// Picked over the template above when the decode function can itself fail, being the more
// specialized of the two. Without it Out would be deduced as Result<T>, giving a Result inside a
// Result.
template <class T>
std::function<Result<T>(Reply&)> HeaderDecoder(Result<T> (*decode)(const Headers&)) {
  return [decode](Reply& r) { return decode(r.headers); };
}

// The text of `child` below the reply's root. The root's name is not
// checked: services name it differently ("...Result", "...Response").
Result<std::string> ChildText(const XmlNode& root, const char* root_name, const char* child) {
  // An absent child and an empty one are refused alike, so callers never get an empty string as a
  // success. root_name only serves the message.
  const XmlNode* node = root.Child(child);
  if (node == nullptr || node->text.empty())
    return NewError(std::string("no <") + child + "> in the <" + root_name + "> reply");
  return node->text;
}

// Bucket "photos" gives "/photos": the bucket is the first segment of the path.
std::string BucketPath(const std::string& bucket) { return "/" + UriEncode(bucket, false); }

}  // namespace

// The transport has to exist before the engine, which is given a reference to it. The settings are
// read from options_, since the parameter has been moved from by then.
Client::Client(ClientOptions options) : options_(std::move(options)) {
  TransportOptions topt;
  topt.connect_timeout_seconds = options_.connect_timeout_seconds;
  topt.low_speed_seconds = options_.low_speed_seconds;
  topt.ca = ChooseCaLocation(
      [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
  own_sender_ = std::make_unique<Transport>(std::move(topt));
  sender_ = own_sender_.get();
  engine_ = std::make_unique<RequestEngine>(options_, *sender_);
}

// The sender is borrowed: own_sender_ stays empty, and the caller must keep the sender alive for
// as long as this Client uses it.
Client::Client(ClientOptions options, Sender& sender)
    : options_(std::move(options)),
      sender_(&sender),
      engine_(std::make_unique<RequestEngine>(options_, sender)) {}

// Defined where the transport and the engine are complete types, as their deletion through
// unique_ptr requires.
Client::~Client() = default;

void Client::RunOnce(int max_wait_ms, int wake_fd) { sender_->RunOnce(max_wait_ms, wake_fd); }

size_t Client::Pending() const { return sender_->Pending(); }

void Client::Offload(std::function<void()> job, std::function<void()> done, Lane lane) {
  sender_->Offload(std::move(job), std::move(done), lane);
}

Lane Client::NewLane() { return sender_->NewLane(); }

// At least one thread and at most one per online core: on 8 cores, 20 jobs give 8 and 0 jobs give
// 1. The sign is tested before the cast, which would turn a negative count into a huge one.
void Client::UseOffloadThreadsFor(int jobs) {
  sender_->SetOffloadThreads(
      std::min<size_t>(jobs > 0 ? static_cast<size_t>(jobs) : 1, OnlineCores()));
}

void Client::After(int ms, std::function<void()> fn) { sender_->After(ms, std::move(fn)); }

// The way to the engine that the Start methods share. T is spelled out by callers that pass a
// lambda, since it cannot be deduced from one. The meter is taken out of opt before opt itself is
// moved on.
template <class T>
void Client::Issue(Call call, CallOptions opt, Decoder<T> decode, Done<T> done) {
  // The meter goes with the call, across its attempts.
  call.meter = std::move(opt.body_meter);
  engine_->Submit(std::make_shared<Call>(std::move(call)), std::move(opt),
                  [decode = std::move(decode), done = std::move(done)](Result<Reply> r) {
                    // A failed request skips the decoder, so decoders may count on having a reply;
                    // the error is passed on unchanged.
                    if (!r.ok()) return done(r.error());
                    done(decode(*r));
                  });
}

// Hands done to the sender with a delay of 0 ms instead of calling it here, so a refusal takes the
// callback route too and callers need no second way to learn of it.
template <class T>
void Client::Refuse(Error err, Done<T> done) {
  sender_->After(0, [err, done = std::move(done)] { done(err); });
}

// ---- the service and buckets ----

void Client::StartListBuckets(const ListBucketsInput&, CallOptions opt,
                              Done<ListBucketsOutput> done) {
  Call call{"ListBuckets", "GET", "/"};
  // XmlDecoder reads the reply's body, so a call answered by an XML document has to ask for it to
  // be kept.
  call.keep_body = true;
  Issue(std::move(call), std::move(opt), XmlDecoder(&DecodeListBuckets), std::move(done));
}

void Client::StartListObjects(const ListObjectsInput& in, CallOptions opt,
                              Done<ListObjectsOutput> done) {
  Validator v("ListObjectsInput");
  v.Required("Bucket", in.Bucket);
  if (Error err = v.Done()) return Refuse(err, std::move(done));
  Call call{"ListObjects", "GET", BucketPath(*in.Bucket)};
  // A key may hold characters that XML 1.0 cannot carry (most control
  // characters), and a reply naming it as it is cannot be parsed. Unless the
  // caller chose an encoding, the names are asked for URL-encoded and decoded
  // here, so callers always see them as stored.
  const bool decode_names = !in.EncodingType;
  // Unset options are left out of the query altogether, which leaves the choice to the service.
  if (in.Delimiter) call.query.emplace_back("delimiter", *in.Delimiter);
  call.query.emplace_back("encoding-type", in.EncodingType.value_or("url"));
  if (in.Marker) call.query.emplace_back("marker", *in.Marker);
  if (in.MaxKeys) call.query.emplace_back("max-keys", std::to_string(*in.MaxKeys));
  if (in.Prefix) call.query.emplace_back("prefix", *in.Prefix);
  if (in.RequestPayer) call.headers.emplace_back("x-amz-request-payer", *in.RequestPayer);
  call.keep_body = true;
  // decode_names is captured by value because the input is only a reference and need not outlive
  // this method. Names are decoded only after a successful parse, as a failed Result holds no
  // listing. A caller who set EncodingType to "url" gets the names without this decoding step.
  Issue<ListObjectsOutput>(
      std::move(call), std::move(opt),
      [decode_names, listing = XmlDecoder(&DecodeListObjects)](Reply& r) {
        Result<ListObjectsOutput> out = listing(r);
        if (out.ok() && decode_names) DecodeUrlEncodedNames(*out);
        return out;
      },
      std::move(done));
}

void Client::StartHeadBucket(const HeadBucketInput& in, CallOptions opt,
                             Done<HeadBucketOutput> done) {
  if (Error err = Invalid("HeadBucketInput", in)) return Refuse(err, std::move(done));
  // A reply to HEAD has no body, so success alone is the answer and the output stays empty.
  Call call{"HeadBucket", "HEAD", BucketPath(*in.Bucket)};
  Issue<HeadBucketOutput>(
      std::move(call), std::move(opt), [](Reply&) { return HeadBucketOutput{}; }, std::move(done));
}

void Client::StartCreateBucket(const CreateBucketInput& in, CallOptions opt,
                               Done<CreateBucketOutput> done) {
  if (Error err = Invalid("CreateBucketInput", in)) return Refuse(err, std::move(done));
  Call call{"CreateBucket", "PUT", BucketPath(*in.Bucket)};
  if (in.ACL) call.headers.emplace_back("x-amz-acl", *in.ACL);
  // The bucket goes to the client's region unless the input names another place. With region
  // "eu-west-1" and no constraint a document naming eu-west-1 is sent; with the constraint
  // "us-east-1" none is, because S3 takes that region as the default and does not accept it as a
  // constraint.
  std::string location = options_.region;
  if (in.CreateBucketConfiguration && in.CreateBucketConfiguration->LocationConstraint)
    location = *in.CreateBucketConfiguration->LocationConstraint;
  // Stays null when no document is needed, and call.body is then left unset.
  std::shared_ptr<StringBody> body;
  if (!location.empty() && location != "us-east-1") {
    body = std::make_shared<StringBody>(CreateBucketBody(location));
    call.body = body.get();
  }
  // The decoder never reads body; capturing it is what keeps the document alive while the Call
  // holds a bare pointer to it. Dropping the capture would free it when this method returns,
  // before the request is sent.
  Issue<CreateBucketOutput>(
      std::move(call), std::move(opt),
      [body, decode = HeaderDecoder(&DecodeCreateBucket)](Reply& r) { return decode(r); },
      std::move(done));
}

void Client::StartDeleteBucket(const DeleteBucketInput& in, CallOptions opt,
                               Done<DeleteBucketOutput> done) {
  if (Error err = Invalid("DeleteBucketInput", in)) return Refuse(err, std::move(done));
  Call call{"DeleteBucket", "DELETE", BucketPath(*in.Bucket)};
  Issue<DeleteBucketOutput>(
      std::move(call), std::move(opt), [](Reply&) { return DeleteBucketOutput{}; },
      std::move(done));
}

// The document is handed over as parsed, even if it broke off: unlike DecodeXmlReply, this does
// not look at `complete`, so the caller has to.
void Client::StartGetServiceSubresource(const std::vector<QueryParam>& query, CallOptions opt,
                                        Done<XmlParseResult> done) {
  Call call{"GetServiceSubresource", "GET", "/"};
  call.query = query;
  call.keep_body = true;
  Issue<XmlParseResult>(
      std::move(call), std::move(opt), [](Reply& r) { return ParseXml(r.body); }, std::move(done));
}

// ---- objects ----

void Client::StartHeadObject(const HeadObjectInput& in, CallOptions opt,
                             Done<HeadObjectOutput> done) {
  if (Error err = Invalid("HeadObjectInput", in)) return Refuse(err, std::move(done));
  Call call{"HeadObject", "HEAD", EncodePath(*in.Bucket, *in.Key)};
  if (in.VersionId) call.query.emplace_back("versionId", *in.VersionId);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  Issue(std::move(call), std::move(opt), HeaderDecoder(&DecodeHeadObject), std::move(done));
}

void Client::StartGetObject(const GetObjectInput& in, BodySink sink, CallOptions opt,
                            Done<GetObjectOutput> done) {
  if (Error err = Invalid("GetObjectInput", in)) return Refuse(err, std::move(done));
  Call call{"GetObject", "GET", EncodePath(*in.Bucket, *in.Key)};
  call.kind = ReplyKind::kObjectData;
  if (in.VersionId) call.query.emplace_back("versionId", *in.VersionId);
  if (in.Range) call.headers.emplace_back("Range", *in.Range);
  // Calling an empty std::function throws, so a missing sink is replaced by one that accepts the
  // bytes and drops them. The decoder needs the headers alone.
  call.sink = sink ? std::move(sink) : [](const char*, size_t) -> Error { return nullptr; };
  Issue(std::move(call), std::move(opt), HeaderDecoder(&DecodeGetObject), std::move(done));
}

namespace {

// The ETag of an upload's reply, checked against the MD5 of the bytes sent
// under Content-MD5: a service that does not check that header may store
// other bytes than those sent and name them in the ETag. Where the ETag is
// no MD5 (keys of KMS, a customer's key, a tag that is not 32 hex digits)
// nothing can be told. `what` names the upload ("object", "part 3").
Error StoredDigestFault(const Reply& r, const std::string& what) {
  // Without a digest of the sent bytes there is nothing to compare, and the reply passes.
  if (r.sent_md5.empty()) return nullptr;
  const std::string sse = AsciiLower(r.headers.Get("x-amz-server-side-encryption"));
  if (sse == "aws:kms" || sse == "aws:kms:dsse") return nullptr;
  if (r.headers.Find("x-amz-server-side-encryption-customer-algorithm") != nullptr) return nullptr;
  // An empty result means the tag is not a plain MD5, and the check lets it pass. For an empty
  // body the sent digest is d41d8cd98f00b204e9800998ecf8427e in hex, and an ETag of the same
  // digits matches.
  const std::string stored = PlainEtagMd5(r.headers.Get("ETag"));
  const std::string sent = HexOf(r.sent_md5);
  if (stored.empty() || stored == sent) return nullptr;
  return std::make_shared<StorageError>(
      kEtagMismatchCode, "the stored " + what + " differs from the bytes sent: its ETag \"" +
                             stored + "\" is not their MD5 \"" + sent + "\"");
}

}  // namespace

void Client::StartPutObject(const PutObjectInput& in, CallOptions opt, Done<PutObjectOutput> done) {
  if (Error err = Invalid("PutObjectInput", in)) return Refuse(err, std::move(done));
  Call call{"PutObject", "PUT", EncodePath(*in.Bucket, *in.Key)};
  call.kind = ReplyKind::kObjectData;
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  // The body is borrowed, not copied: the caller must keep it alive until done is called, since no
  // closure here holds it. A digest is asked for only when there is a body.
  call.body = in.Body;
  call.content_md5 = in.Body != nullptr;
  Issue<PutObjectOutput>(
      std::move(call), std::move(opt),
      [decode = HeaderDecoder(&DecodePutObject)](Reply& r) -> Result<PutObjectOutput> {
        // Checked before decoding, so that an upload stored with other bytes is a failure even
        // though the service reported success.
        if (Error err = StoredDigestFault(r, "object")) return err;
        return decode(r);
      },
      std::move(done));
}

void Client::StartCopyObject(const CopyObjectInput& in, CallOptions opt,
                             Done<CopyObjectOutput> done) {
  Validator v("CopyObjectInput");
  v.Required("Bucket", in.Bucket);
  // An empty CopySource passes this check and goes out as it is; only an unset one is refused,
  // which the dereference below relies on.
  v.Required("CopySource", in.CopySource, /*min_one=*/false);
  v.Required("Key", in.Key);
  if (Error err = v.Done()) return Refuse(err, std::move(done));
  Call call{"CopyObject", "PUT", EncodePath(*in.Bucket, *in.Key)};
  call.kind = ReplyKind::kServerWork;
  if (in.ContentType) call.headers.emplace_back("Content-Type", *in.ContentType);
  call.headers.emplace_back("x-amz-copy-source", UriEncode(*in.CopySource, true));
  if (in.MetadataDirective)
    call.headers.emplace_back("x-amz-metadata-directive", *in.MetadataDirective);
  // The result of a copy comes in the body, and S3 may also report a failure there after a 200.
  call.keep_body = true;
  Issue<CopyObjectOutput>(
      std::move(call), std::move(opt),
      [](Reply& r) {
        // The output is drawn from both document and headers, so XmlDecoder, which passes only the
        // root, does not fit. Holding headers by reference is fine because the inner lambda runs
        // before DecodeXmlReply returns.
        const Headers& headers = r.headers;
        return DecodeXmlReply<CopyObjectOutput>(
            r.body, headers, r.status,
            [&headers](const XmlNode& root) { return DecodeCopyObject(root, headers); });
      },
      std::move(done));
}

void Client::StartDeleteObject(const DeleteObjectInput& in, CallOptions opt,
                               Done<DeleteObjectOutput> done) {
  if (Error err = Invalid("DeleteObjectInput", in)) return Refuse(err, std::move(done));
  Call call{"DeleteObject", "DELETE", EncodePath(*in.Bucket, *in.Key)};
  Issue(std::move(call), std::move(opt), HeaderDecoder(&DecodeDeleteObject), std::move(done));
}

void Client::StartDeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                CallOptions opt, Done<DeleteObjectsResult> done) {
  // Building the document can fail, so it comes first and its error is refused like invalid input.
  // The bucket is not checked here.
  Result<std::string> doc = DeleteObjectsBody(keys);
  if (!doc.ok()) return Refuse(doc.error(), std::move(done));
  Call call{"DeleteObjects", "POST", BucketPath(bucket)};
  call.query.emplace_back("delete", "");
  auto body = std::make_shared<StringBody>(std::move(*doc));
  call.body = body.get();
  // S3 wants a digest or checksum with a multi-object delete, so that a damaged list cannot name
  // the wrong keys.
  call.content_md5 = true;
  call.keep_body = true;
  // S3 reports failures key by key inside a successful reply, so the document matters even after a
  // 200. Capturing body keeps the request document alive, as in StartCreateBucket.
  Issue<DeleteObjectsResult>(
      std::move(call), std::move(opt),
      [body, decode = XmlDecoder(&DecodeDeleteObjects)](Reply& r) { return decode(r); },
      std::move(done));
}

// ---- multipart uploads ----

void Client::StartCreateMultipartUpload(const MultipartTarget& in, CallOptions opt,
                                        Done<std::string> done) {
  // First step of a multipart upload: the id it yields is needed to send or copy parts and then to
  // complete or abort. The target is not validated here, so the caller must have filled in bucket
  // and key.
  Call call{"CreateMultipartUpload", "POST", EncodePath(in.bucket, in.key)};
  call.query.emplace_back("uploads", "");
  if (!in.content_type.empty()) call.headers.emplace_back("Content-Type", in.content_type);
  // Metadata names come without their prefix: "owner" is sent as "x-amz-meta-owner". The entries
  // of in.headers are added with their names unchanged.
  for (const auto& [name, value] : in.metadata)
    call.headers.emplace_back("x-amz-meta-" + name, value);
  for (const auto& header : in.headers) call.headers.push_back(header);
  call.keep_body = true;
  Issue<std::string>(
      std::move(call), std::move(opt),
      [](Reply& r) {
        return DecodeXmlReply<std::string>(r.body, r.headers, r.status, [](const XmlNode& root) {
          return ChildText(root, "InitiateMultipartUploadResult", "UploadId");
        });
      },
      std::move(done));
}

// The body must outlive the call, as with StartPutObject. Parts are told apart by part_number, and
// the ETag passed to done has to be kept for StartCompleteMultipartUpload.
void Client::StartUploadPart(const MultipartTarget& in, const std::string& upload_id,
                             int part_number, BodySource* body, CallOptions opt,
                             Done<std::string> done) {
  Call call{"UploadPart", "PUT", EncodePath(in.bucket, in.key)};
  call.kind = ReplyKind::kObjectData;
  call.query.emplace_back("partNumber", std::to_string(part_number));
  call.query.emplace_back("uploadId", upload_id);
  call.body = body;
  call.content_md5 = true;
  Issue<std::string>(
      std::move(call), std::move(opt),
      [part_number](Reply& r) -> Result<std::string> {
        std::string etag = r.headers.Get("ETag");
        // The upload cannot be completed without the ETag of each part, so a reply lacking it
        // counts as a failure of this part.
        if (etag.empty()) return NewError("UploadPart: no ETag in the reply");
        if (Error err = StoredDigestFault(r, "part " + std::to_string(part_number))) return err;
        return etag;
      },
      std::move(done));
}

void Client::StartUploadPartCopy(const MultipartTarget& in, const std::string& upload_id,
                                 int part_number, const CopyPartSource& source, CallOptions opt,
                                 Done<std::string> done) {
  Call call{"UploadPartCopy", "PUT", EncodePath(in.bucket, in.key)};
  call.kind = ReplyKind::kServerWork;
  call.query.emplace_back("partNumber", std::to_string(part_number));
  call.query.emplace_back("uploadId", upload_id);
  call.headers.emplace_back("x-amz-copy-source",
                            UriEncode("/" + source.bucket + "/" + source.key, true));
  // Both ends are inclusive: first 0 and last 5242879 copy 5242880 bytes, which is 5 MiB.
  call.headers.emplace_back("x-amz-copy-source-range", "bytes=" + std::to_string(source.first) +
                                                           "-" + std::to_string(source.last));
  // Makes the copy fail if the source no longer has this ETag, so parts copied at different times
  // cannot mix two versions of it. An empty value leaves the condition out.
  if (!source.if_match.empty())
    call.headers.emplace_back("x-amz-copy-source-if-match", source.if_match);
  // A copy may fail after its 200 has begun: the reply is then an error
  // document, which the keeping of the body makes a failure.
  call.keep_body = true;
  Issue<std::string>(
      std::move(call), std::move(opt),
      [](Reply& r) {
        // Here the part's ETag is in the document, not in a header as for an uploaded part.
        return DecodeXmlReply<std::string>(r.body, r.headers, r.status, [](const XmlNode& root) {
          return ChildText(root, "CopyPartResult", "ETag");
        });
      },
      std::move(done));
}

void Client::StartCompleteMultipartUpload(const MultipartTarget& in, const std::string& upload_id,
                                          const std::vector<std::string>& etags,
                                          Done<std::string> done) {
  Call call{"CompleteMultipartUpload", "POST", EncodePath(in.bucket, in.key)};
  call.kind = ReplyKind::kServerWork;
  call.query.emplace_back("uploadId", upload_id);
  // Only the ETags are passed, without part numbers, so their order in the vector has to be the
  // order of the parts.
  auto body = std::make_shared<StringBody>(CompleteMultipartUploadBody(etags));
  call.body = body.get();
  call.keep_body = true;
  Issue<std::string>(
      std::move(call), {},
      [body](Reply& r) {
        // The service may answer 200 and still fail: that reply is an <Error>
        // document, turned into a failure before this point.
        // Some services leave the ETag out or empty: "" then.
        return DecodeXmlReply<std::string>(r.body, r.headers, r.status,
                                           [](const XmlNode& root) -> Result<std::string> {
                                             // ChildText would refuse an empty ETag, and a
                                             // finished upload would then be reported as failed.
                                             const XmlNode* etag = root.Child("ETag");
                                             return etag != nullptr ? etag->text : std::string();
                                           });
      },
      std::move(done));
}

void Client::StartAbortMultipartUpload(const MultipartTarget& in, const std::string& upload_id,
                                       Done<bool> done) {
  Call call{"AbortMultipartUpload", "DELETE", EncodePath(in.bucket, in.key)};
  call.query.emplace_back("uploadId", upload_id);
  // The value is true whenever there is one; a failed abort arrives as an error, never as false.
  Issue<bool>(
      std::move(call), {}, [](Reply&) -> Result<bool> { return true; }, std::move(done));
}

void Client::StartListMultipartUploads(const std::string& bucket, const std::string& prefix,
                                       Done<UploadsInProgress> done) {
  Call call{"ListMultipartUploads", "GET", BucketPath(bucket)};
  // Sent even when empty, which matches every key.
  call.query.emplace_back("prefix", prefix);
  call.query.emplace_back("uploads", "");
  call.keep_body = true;
  Issue<UploadsInProgress>(
      std::move(call), {},
      [uploads = XmlDecoder(&DecodeMultipartUploads)](Reply& r) {
        Result<UploadsInProgress> page = uploads(r);
        if (page.ok()) {
          // Gives the service's own clock beside the listing: a Date of "Thu, 01 Jan 1970 00:01:00
          // GMT" sets 60. If the date cannot be parsed, the listing still succeeds and server_time
          // keeps the value it had after decoding.
          if (std::optional<Time> date = ParseHttpDate(r.headers.Get("Date")))
            page->server_time = date->unix_seconds;
        }
        return page;
      },
      std::move(done));
}

}  // namespace rerizad::storage
