#include "transfer/download.h"

#include <memory>
#include <utility>

#include "storage/storage_error.h"
#include "transfer/again.h"
#include "transfer/body_check.h"
#include "transfer/meter.h"
#include "transfer/range_plan.h"
#include "transfer/slots.h"
#include "util/fd.h"
#include "util/text.h"

namespace rerizad {

namespace {

bool BodyStarted(int status) { return status >= 200 && status < 300; }

// One GET request of a download: its reply, and what it brought.
struct Attempt {
  storage::ReplyMeta meta;
  uint64_t bytes = 0;      // body bytes taken
  bool started = false;    // the reply's first byte came and was accepted
  Error refused;           // the download refused the reply, or could not write it
  bool no_length = false;  // refused, unwritten, as it tells no length (AskObjectSize)
};

FailedAttempt FactsOf(const Error& err, const Attempt& attempt, int tries) {
  FailedAttempt facts;
  facts.code = storage::ErrorCode(err);
  facts.status = attempt.meta.status;
  if (const storage::StorageError* s = storage::AsStorageError(err); s && s->status() != 0)
    facts.status = s->status();
  facts.local = attempt.refused != nullptr;
  facts.new_bytes = attempt.bytes;
  facts.tries_without_progress = tries;
  return facts;
}

bool PreconditionFailed(const Error& err) {
  const storage::StorageError* s = storage::AsStorageError(err);
  return (s && s->status() == 412) || storage::ErrorCode(err) == "PreconditionFailed";
}

bool PreconditionFailed(const Error& err, const Attempt& attempt) {
  return attempt.meta.status == 412 || PreconditionFailed(err);
}

// The bytes of a reply in order: from `first` to `last` of the object.
struct Span {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// One object's download: the bytes that come in order (the whole object,
// the user's range, or the first range), then with more than one job the
// other ranges at once, pinned to the ETag of the first reply. A request cut
// after some bytes is continued where it stopped (DecideAgain). Where each
// range's bytes go and which ranges to ask for is RangePlan's part, how far
// the bytes are written in order WrittenPrefix's, the ETag check
// BodyCheck's, the extra request slots PartSlots'.
class Download : public std::enable_shared_from_this<Download> {
 public:
  Download(Pipeline* pipeline, storage::Client* client, DownloadRequest request,
           TransferOptions options, std::function<void(DownloadEnd)> done)
      : client_(client),
        request_(std::move(request)),
        part_size_(AtLeastMinPart(options.part_size)),
        in_ranges_(GoesInRanges(request_, options)),
        slots_(pipeline),
        done_(std::move(done)) {
    const bool reads_back = request_.file != nullptr && request_.file->CanWriteAt();
    check_ = std::make_shared<BodyCheck>(client_,
                                         reads_back ? request_.file->written_path() : std::string(),
                                         request_.range.empty());
  }

  void Start() { GetInOrder(); }

 private:
  // Ranges at once need more than one job, the whole object, a destination
  // written at offsets, and an object not known to be small.
  static bool GoesInRanges(const DownloadRequest& request, const TransferOptions& options) {
    return options.jobs > 1 && request.range.empty() && request.file != nullptr &&
           request.file->CanWriteAt() && (!request.size || *request.size >= kPartsFrom);
  }

  storage::GetObjectInput Input(const std::string& range) const {
    storage::GetObjectInput input;
    input.Bucket = request_.bucket;
    input.Key = request_.key;
    if (!range.empty()) input.Range = range;
    return input;
  }

  // The range of the first request: the user's, the first of several, or
  // none for the whole object.
  std::string FirstRange() const { return in_ranges_ ? RangeOf(0, part_size_) : request_.range; }

  Error ObjectChanged(const Error& err) const {
    return NewError("the object changed while it was downloaded (it no longer has the ETag " +
                    etag_ + "): " + ErrorText(err));
  }

  // ---- the bytes in order ----

  // The first request, or the rest of its bytes after a cut.
  void GetInOrder() {
    auto attempt = std::make_shared<Attempt>();
    storage::CallOptions opt = MeteredCall();
    opt.reply = &attempt->meta;
    std::string range = FirstRange();
    if (resumes_ > 0) {
      range = "bytes=" + std::to_string(span_.first + prefix_.end()) + "-" +
              std::to_string(span_.last);
      opt.extra_headers.emplace_back("If-Match", etag_);
    } else if (head_size_ && !etag_.empty()) {
      opt.extra_headers.emplace_back("If-Match", etag_);
    }
    auto self = shared_from_this();
    client_->StartGetObject(Input(range), InOrderWriter(attempt), opt,
                            [self, attempt](const Result<storage::GetObjectOutput>& r) {
                              self->InOrderEnded(*attempt, r);
                            });
  }

  storage::BodySink InOrderWriter(const std::shared_ptr<Attempt>& attempt) {
    auto self = shared_from_this();
    return [self, attempt](const char* data, size_t n) -> Error {
      if (!attempt->started) {
        if (self->TellsNoLength(*attempt)) {
          // Its bytes are asked for again: they are not progress.
          if (storage::BodyMeter meter = MeteredCall().body_meter) meter(-static_cast<int64_t>(n));
          return self->RefuseForNoLength(*attempt);
        }
        if (Error err = self->InOrderReplyStarts(*attempt)) {
          attempt->refused = err;
          return err;
        }
        attempt->started = true;
      }
      if (self->in_order_length_ && self->prefix_.end() + n > *self->in_order_length_) {
        attempt->refused = self->TooLong(*attempt);
        return attempt->refused;
      }
      attempt->bytes += n;
      Error err = self->WriteInOrder(data, n);
      if (err) attempt->refused = err;
      return err;
    };
  }

  // A first reply of the whole object that tells no length (no
  // Content-Length: its body ends when its connection closes) while the run
  // knows no size: nothing could stop an endless body or tell a short one.
  bool TellsNoLength(const Attempt& attempt) const {
    return resumes_ == 0 && attempt.meta.status != 206 && !request_.size && !head_size_ &&
           !ParseDecimal(attempt.meta.headers.Get("Content-Length"));
  }

  // Refuses a reply that tells no length before any of its bytes is
  // written, keeping its ETag for the HEAD and the GET that follow it.
  Error RefuseForNoLength(Attempt& attempt) {
    attempt.no_length = true;
    attempt.refused = NewError("the reply tells no length of an object of unknown size");
    etag_ = attempt.meta.headers.Get("ETag");
    return attempt.refused;
  }

  // Before the first byte of a reply of the bytes in order: the first one
  // tells the span, the size, the ETag and whether the bytes are checked; a
  // resumed one must carry exactly the bytes that are missing.
  Error InOrderReplyStarts(const Attempt& attempt) {
    const storage::Headers& headers = attempt.meta.headers;
    const int status = attempt.meta.status;
    const std::string content_range = headers.Get("Content-Range");
    std::optional<ContentRange> got = ParseContentRange(content_range);
    if (resumes_ > 0) {
      const uint64_t want = span_.first + prefix_.end();
      if (status != 206 || !got || got->first != want || got->last != span_.last)
        return NewError("resumed download: the reply (status " + std::to_string(status) +
                        ", Content-Range \"" + content_range + "\") is not the bytes " +
                        std::to_string(want) + "-" + std::to_string(span_.last) + " asked for");
      const std::string etag = headers.Get("ETag");
      if (!etag.empty() && etag != etag_)
        return ObjectChanged(NewError("the resumed reply has the ETag " + etag));
      return nullptr;
    }
    // After a reply refused for its length, the ETag is that reply's.
    const std::string etag = headers.Get("ETag");
    if (etag_.empty()) {
      etag_ = etag;
    } else if (!etag.empty() && etag != etag_) {
      return ObjectChanged(NewError("the reply has the ETag " + etag));
    }
    first_status_ = status;
    if (status == 206) {
      std::optional<uint64_t> asked = RangeFirst(FirstRange());
      if (!got || (asked && got->first != *asked))
        return NewError("partial reply: its Content-Range \"" + content_range +
                        "\" is not the range asked for (" + FirstRange() + ")");
      if (in_ranges_ && got->last >= part_size_)
        return NewError("partial reply: its Content-Range \"" + content_range +
                        "\" is longer than the range asked for (" + FirstRange() + ")");
      span_ = {got->first, got->last};
      total_ = got->total;
      in_order_length_ = got->last - got->first + 1;
    } else {
      // A reply without a Content-Length ends when its connection closes:
      // the size the caller knows, or the service told, is all it may
      // bring.
      total_ = ParseDecimal(headers.Get("Content-Length"));
      if (!total_) total_ = request_.size ? request_.size : head_size_;
      if (total_ && *total_ > 0) span_ = {0, *total_ - 1};
      in_order_length_ = total_;
    }
    if (!request_.size) {
      if (!request_.range.empty() && status == 206)
        AddTotalToProgress(span_.last - span_.first + 1);
      else if (total_)
        AddTotalToProgress(*total_);
    }
    check_->Decide(headers, total_);
    return nullptr;
  }

  // Writes bytes that arrive in order.
  Error WriteInOrder(const char* data, size_t n) {
    const uint64_t at = prefix_.end();
    prefix_.Extend(n);
    if (!check_->reads_back()) {
      check_->Passed(data, n);
      return request_.file == nullptr ? WriteAllFd(1, data, n, "/dev/stdout")
                                      : request_.file->Write(data, n);
    }
    Error err = request_.file->WriteAt(at, data, n);
    if (!err) err = check_->Written(at, n);
    return err;
  }

  // The failure of a reply of the bytes in order that passes their length.
  Error TooLong(const Attempt& attempt) const {
    const uint64_t length = *in_order_length_;
    if (resumes_ > 0)
      return NewError("resumed download: the reply brings more than the bytes " +
                      std::to_string(span_.first + prefix_.end() - attempt.bytes) + "-" +
                      std::to_string(span_.last) + " asked for");
    if (first_status_ != 206)
      return NewError("the reply brings more than the object's " + std::to_string(length) +
                      " bytes");
    return NewError("partial reply: it brings more than the " + std::to_string(length) +
                    " bytes of its Content-Range (bytes " + std::to_string(span_.first) + "-" +
                    std::to_string(span_.last) + ")");
  }

  // A reply of the bytes in order that ended well by the transport's lights
  // (a body that ends when its connection closes) but before their length
  // as the run knows it: a cut, as if the link had broken there. Null when
  // nothing is missing, or when the length is not known.
  Error InOrderShortfall() const {
    if (!in_order_length_ || prefix_.end() >= *in_order_length_) return nullptr;
    return storage::RequestError(
        NewError("the connection closed after " + std::to_string(prefix_.end()) + " of the " +
                 std::to_string(*in_order_length_) + " bytes of the reply"));
  }

  void InOrderEnded(Attempt& attempt, const Result<storage::GetObjectOutput>& r) {
    // Refused before its first byte, or empty: either way unwritten.
    if (r.ok() && !attempt.started && TellsNoLength(attempt)) RefuseForNoLength(attempt);
    if (attempt.no_length) return AskObjectSize();
    if (r.ok()) {
      // An empty body never reached the writer.
      if (!attempt.started) {
        if (Error err = InOrderReplyStarts(attempt)) return End(err, true);
      }
      if (Error missing = InOrderShortfall()) return InOrderCut(attempt, missing);
      if (in_ranges_) return FirstRangeEnded();
      return VerifyThenEnd();
    }
    const Error& err = r.error();
    if (in_ranges_ && resumes_ == 0 && attempt.meta.status == 416) {
      // An empty object has no first byte to ask for.
      in_ranges_ = false;
      return GetInOrder();
    }
    const bool body_started = resumes_ > 0 || BodyStarted(attempt.meta.status);
    if (attempt.refused) return End(attempt.refused, true);
    if ((resumes_ > 0 || head_size_) && PreconditionFailed(err, attempt))
      return End(ObjectChanged(err), true);
    // Bytes of the object passed already: only the rest of them, pinned to
    // the same object, can follow them.
    if (prefix_.end() > 0) return InOrderCut(attempt, err);
    End(err, body_started);
  }

  // A reply of the bytes in order that stopped short with `err`: the rest is
  // asked for where DecideAgain allows, and where the length of the bytes
  // and the ETag to pin them to are known.
  void InOrderCut(const Attempt& attempt, const Error& err) {
    if (in_order_length_ && !etag_.empty()) {
      const Again next = DecideAgain(FactsOf(err, attempt, stalled_));
      if (next.again) {
        if (slots_.run_stopped()) return End(Pipeline::Cancelled(), true);
        stalled_ = next.tries_without_progress;
        ++resumes_;
        DebugNote("continuing from byte " + std::to_string(span_.first + prefix_.end()) +
                  " after: " + ErrorText(err));
        auto self = shared_from_this();
        client_->After(next.delay_ms, [self] { self->GetInOrder(); });
        return;
      }
    }
    End(err, true);
  }

  // After a reply refused as it tells no length: a HEAD pinned to its ETag
  // tells the object's size, and the bytes are asked for again, held to it.
  void AskObjectSize() {
    if (slots_.run_stopped()) return End(Pipeline::Cancelled(), true);
    DebugNote("the reply tells no length; asking the object's size");
    storage::HeadObjectInput head;
    head.Bucket = request_.bucket;
    head.Key = request_.key;
    storage::CallOptions opt;
    if (!etag_.empty()) opt.extra_headers.emplace_back("If-Match", etag_);
    auto self = shared_from_this();
    client_->StartHeadObject(
        head, opt, [self](const Result<storage::HeadObjectOutput>& r) { self->ObjectSizeTold(r); });
  }

  // The HEAD's answer: the size the bytes are held to, or the download's
  // failure.
  void ObjectSizeTold(const Result<storage::HeadObjectOutput>& r) {
    const std::string told_none =
        "the service told no length for the object: the GET reply had no Content-Length, ";
    if (!r.ok()) {
      if (!etag_.empty() && PreconditionFailed(r.error()))
        return End(ObjectChanged(r.error()), true);
      return End(NewError(told_none + "and its HEAD failed: " + ErrorText(r.error())), true);
    }
    if (!r->ContentLength || *r->ContentLength < 0)
      return End(NewError(told_none + "nor had the HEAD reply"), true);
    head_size_ = static_cast<uint64_t>(*r->ContentLength);
    GetInOrder();
  }

  // ---- the other ranges ----

  // The first range tells the size and the ETag that the other ranges are
  // pinned to.
  void FirstRangeEnded() {
    // A service that ignores ranges sends the whole object at once.
    if (first_status_ != 206) return VerifyThenEnd();
    if (!total_)
      return End(NewError("ranged download: the partial reply does not tell the object's size"),
                 true);
    if (*total_ <= prefix_.end()) return VerifyThenEnd();
    if (etag_.empty()) return End(NewError("ranged download: the reply has no ETag"), true);
    plan_ = RangePlan(prefix_.end(), *total_, part_size_);
    GetMoreRanges();
  }

  // Starts the ranges that slots allow; once none is in flight any more,
  // ends with the failure or the check of the whole object.
  void GetMoreRanges() {
    if (!failure_ && slots_.run_stopped()) failure_ = Pipeline::Cancelled();
    while (!failure_ && plan_.HasNext() && slots_.TryReserve())
      GetRange(plan_.Next(), std::make_shared<uint64_t>(0), 0);
    if (slots_.in_flight() > 0) return;
    if (failure_) return End(failure_, true);
    VerifyThenEnd();
  }

  // The bytes of `range` from `*written` on, written at their offsets.
  void GetRange(ByteRange range, const std::shared_ptr<uint64_t>& written, int tries) {
    auto attempt = std::make_shared<Attempt>();
    storage::CallOptions opt = MeteredCall();
    opt.reply = &attempt->meta;
    opt.extra_headers.emplace_back("If-Match", etag_);
    const ByteRange rest{range.first + *written, range.length - *written};
    auto self = shared_from_this();
    client_->StartGetObject(
        Input(RangeOf(rest.first, rest.length)), RangeWriter(range, rest, written, attempt), opt,
        [self, range, written, attempt, tries](const Result<storage::GetObjectOutput>& r) {
          self->RangeEnded(range, written, *attempt, tries, r.ok() ? nullptr : r.error());
        });
  }

  // A receiver of the bytes `rest` of `range`, written at their offsets;
  // `written` counts the bytes of the range. A reply that is not those bytes
  // is refused before its first byte is written.
  storage::BodySink RangeWriter(ByteRange range, ByteRange rest,
                                const std::shared_ptr<uint64_t>& written,
                                const std::shared_ptr<Attempt>& attempt) {
    OutputFile* file = request_.file;
    const uint64_t total = plan_.total();
    return [file, range, rest, written, attempt, total](const char* data, size_t n) -> Error {
      if (!attempt->started) {
        const std::string content_range = attempt->meta.headers.Get("Content-Range");
        std::optional<ContentRange> got = ParseContentRange(content_range);
        if (attempt->meta.status != 206 || !got || got->first != rest.first ||
            got->last != rest.first + rest.length - 1 || got->total != total) {
          attempt->refused = NewError("ranged download: the reply (status " +
                                      std::to_string(attempt->meta.status) + ", Content-Range \"" +
                                      content_range + "\") is not the range asked for (" +
                                      RangeOf(rest.first, rest.length) + ")");
          return attempt->refused;
        }
        attempt->started = true;
      }
      if (*written + n > range.length) {
        attempt->refused = NewError(
            "ranged download: the reply brings more than the " + std::to_string(rest.length) +
            " bytes of the range asked for (" + RangeOf(rest.first, rest.length) + ")");
        return attempt->refused;
      }
      Error err = file->WriteAt(range.first + *written, data, n);
      *written += n;
      attempt->bytes += n;
      if (err) attempt->refused = err;
      return err;
    };
  }

  // A range's reply that ended well by the transport's lights but short of
  // the range: a cut, as if the link had broken there. Null when it is
  // whole.
  static Error RangeShortfall(ByteRange range, uint64_t written) {
    if (written >= range.length) return nullptr;
    return storage::RequestError(NewError("ranged download: the connection closed after " +
                                          std::to_string(written) + " of the " +
                                          std::to_string(range.length) + " bytes of the range " +
                                          RangeOf(range.first, range.length)));
  }

  void RangeEnded(ByteRange range, const std::shared_ptr<uint64_t>& written, const Attempt& attempt,
                  int tries, const Error& ended) {
    const Error err = ended ? ended : RangeShortfall(range, *written);
    if (err && !failure_) {
      if (attempt.refused) {
        failure_ = attempt.refused;
      } else if (PreconditionFailed(err, attempt)) {
        failure_ = ObjectChanged(err);
      } else {
        const Again next = DecideAgain(FactsOf(err, attempt, tries));
        if (next.again && !slots_.run_stopped()) {
          // The rest of the range, after a pause; its slot is kept.
          DebugNote("continuing range " + RangeOf(range.first, range.length) + " from byte " +
                    std::to_string(range.first + *written) + " after: " + ErrorText(err));
          auto self = shared_from_this();
          client_->After(next.delay_ms,
                         [self, range, written, stalled = next.tries_without_progress] {
                           if (self->failure_ || self->slots_.run_stopped())
                             return self->RangeGivenUp();
                           self->GetRange(range, written, stalled);
                         });
          return;
        }
        failure_ = err;
      }
    }
    if (!failure_) {
      prefix_.Arrived(range);
      failure_ = check_->Written(range.first, range.length);
    }
    RangeGivenUp();
  }

  // A range's request is over, whatever came of it.
  void RangeGivenUp() {
    slots_.Release();
    GetMoreRanges();
  }

  // ---- the end ----

  // Ends with the check of the bytes written in order against the ETag,
  // once they are all hashed; for an object of parts whose part size only
  // the service knows, after asking it.
  void VerifyThenEnd() {
    auto self = shared_from_this();
    if (check_->needs_part_size()) return AskPartSize();
    check_->WhenHashed(prefix_.end(),
                       [self] { self->End(self->check_->Verify(self->etag_), true); });
  }

  // HEAD with partNumber=1: the size of part 1 and the count of parts, where
  // the service tells them. No If-Match: some services compare it with the
  // part's own ETag; a size that does not make the ETag's count of parts is
  // not taken (BodyCheck::SetPartSize).
  void AskPartSize() {
    storage::HeadObjectInput head;
    head.Bucket = request_.bucket;
    head.Key = request_.key;
    storage::CallOptions opt;
    opt.extra_query.emplace_back("partNumber", "1");
    auto self = shared_from_this();
    client_->StartHeadObject(head, opt, [self](const Result<storage::HeadObjectOutput>& r) {
      if (r.ok() && r->ContentLength && r->PartsCount && *r->ContentLength > 0) {
        self->check_->SetPartSize(static_cast<uint64_t>(*r->ContentLength),
                                  static_cast<int>(*r->PartsCount));
      } else {
        self->check_->SetPartSize(0, 0);
      }
      self->VerifyThenEnd();
    });
  }

  // A line of the client's debug output, when it is on.
  void DebugNote(const std::string& text) const {
    if (!client_->options().debug) return;
    const std::string line = "DEBUG: s3/GetObject " + request_.bucket + "/" + request_.key + ": " +
                             text + "\n";
    (void)WriteAllFd(2, line.data(), line.size(), "/dev/stderr");
  }

  void End(Error err, bool body_started) {
    DownloadEnd end;
    end.err = std::move(err);
    end.body_started = body_started;
    auto done = std::move(done_);
    done_ = nullptr;
    if (!end.err) end.unchecked = check_->unchecked();
    if (!end.err && !end.unchecked.empty())
      DebugNote("the body is not checked against its ETag: " + end.unchecked);
    if (done) done(std::move(end));
  }

  storage::Client* client_;
  DownloadRequest request_;
  uint64_t part_size_;
  bool in_ranges_;
  PartSlots slots_;
  std::function<void(DownloadEnd)> done_;
  std::shared_ptr<BodyCheck> check_;
  // The bytes in order.
  WrittenPrefix prefix_;
  int first_status_ = 0;
  Span span_;  // of the first reply
  // The bytes the replies in order bring in all: the first reply's
  // Content-Range, else the object's size (its Content-Length, else the
  // size the caller knows, else the one a HEAD told). No reply may pass it,
  // and the rest of a reply that ends short of it is asked for.
  std::optional<uint64_t> in_order_length_;
  std::optional<uint64_t> total_;
  // The object's size as a HEAD told it, after a first reply that told no
  // length while the caller knew none.
  std::optional<uint64_t> head_size_;
  std::string etag_;  // of the first reply: what every later request is pinned to
  int resumes_ = 0;   // requests that continued the bytes in order
  int stalled_ = 0;   // of them, the last ones in a row that brought nothing
  // The other ranges.
  RangePlan plan_;
  Error failure_;
};

}  // namespace

void StartDownload(Pipeline* pipeline, storage::Client* client, const DownloadRequest& request,
                   const TransferOptions& options, std::function<void(DownloadEnd)> done) {
  auto download = std::make_shared<Download>(pipeline, client, request, options, std::move(done));
  download->Start();
}

}  // namespace rerizad
