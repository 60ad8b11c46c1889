#include "transfer/download.h"

#include <memory>
#include <utility>

#include "transfer/body_check.h"
#include "transfer/meter.h"
#include "transfer/range_plan.h"
#include "transfer/slots.h"
#include "util/fd.h"

namespace rerizad {

namespace {

bool BodyStarted(int status) { return status >= 200 && status < 300; }

// A receiver of the bytes of `range`, written at their offsets into `file`;
// `written` counts them. More bytes than the range holds are refused.
storage::BodySink RangeWriter(OutputFile* file, ByteRange range,
                              const std::shared_ptr<uint64_t>& written) {
  return [file, range, written](const char* data, size_t n) -> Error {
    if (*written + n > range.length)
      return NewError("ranged download: more bytes than the range asked for");
    Error err = file->WriteAt(range.first + *written, data, n);
    *written += n;
    return err;
  };
}

// One object's download: a single GET (GetWhole), or a first range that
// tells the size and the ETag (GetFirstRange) and then the other ranges at
// once, pinned to that ETag (GetMoreRanges). Where each range's bytes go is
// RangeWriter's part, which ranges to ask for RangePlan's, how far the
// bytes are written in order WrittenPrefix's, the ETag check BodyCheck's,
// the extra request slots PartSlots'.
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

  void Start() {
    if (in_ranges_) return GetFirstRange();
    GetWhole();
  }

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

  storage::BodySink InOrderWriter() {
    auto self = shared_from_this();
    return [self](const char* data, size_t n) { return self->WriteInOrder(data, n); };
  }

  // The first bytes of a reply written in order: the size it tells goes to
  // the progress line (unless a listing told it), and its ETag decides
  // whether the bytes are hashed.
  void ReplyStarted() {
    if (!request_.size) AddReplyTotalToProgress(meta_.headers);
    check_->Decide(meta_.headers);
  }

  // Writes bytes that arrive in order.
  Error WriteInOrder(const char* data, size_t n) {
    if (!reply_started_) {
      reply_started_ = true;
      ReplyStarted();
    }
    const uint64_t at = prefix_.end();
    prefix_.Extend(n);
    if (!check_->reads_back()) {
      check_->Passed(data, n);
      return request_.file == nullptr ? WriteAllFd(1, data, n, "/dev/stdout")
                                      : request_.file->Write(data, n);
    }
    Error err = request_.file->WriteAt(at, data, n);
    if (!err) err = check_->WrittenUpTo(prefix_.end());
    return err;
  }

  // Ends with the check of the bytes written in order against `etag`, once
  // they are all hashed; `check` false ends with no check.
  void VerifyThenEnd(const std::string& etag, bool check) {
    auto self = shared_from_this();
    check_->WhenHashed(prefix_.end(), [self, etag, check] {
      self->End({check ? self->check_->Verify(etag) : nullptr, true});
    });
  }

  // One GET of the object, or of the range the user asked for.
  void GetWhole() {
    prefix_ = WrittenPrefix();
    reply_started_ = false;
    storage::CallOptions opt = MeteredCall();
    opt.reply = &meta_;
    auto self = shared_from_this();
    client_->StartGetObject(Input(request_.range), InOrderWriter(), opt,
                            [self](Result<storage::GetObjectOutput> r) {
                              if (!r.ok())
                                return self->End({r.error(), BodyStarted(self->meta_.status)});
                              self->VerifyThenEnd(r->ETag.value_or(""), self->meta_.status == 200);
                            });
  }

  // The first range tells the size and the ETag that the other ranges are
  // pinned to.
  void GetFirstRange() {
    storage::CallOptions opt = MeteredCall();
    opt.reply = &meta_;
    auto self = shared_from_this();
    client_->StartGetObject(
        Input(RangeOf(0, part_size_)), InOrderWriter(), opt,
        [self](Result<storage::GetObjectOutput> r) { self->FirstRangeEnded(std::move(r)); });
  }

  void FirstRangeEnded(Result<storage::GetObjectOutput> r) {
    const int status = meta_.status;
    if (!r.ok()) {
      // An empty object has no first byte to ask for.
      if (status == 416) return GetWhole();
      return End({r.error(), BodyStarted(status)});
    }
    const std::string etag = r->ETag.value_or("");
    std::optional<uint64_t> total = status == 206 ? RangeTotal(r->ContentRange.value_or(""))
                                                  : std::nullopt;
    // A service that ignores ranges sends the whole object at once.
    if (!total || *total <= prefix_.end()) return VerifyThenEnd(etag, true);
    if (etag.empty()) return End({NewError("ranged download: the reply has no ETag"), true});
    etag_ = etag;
    plan_ = RangePlan(prefix_.end(), *total, part_size_);
    GetMoreRanges();
  }

  // Starts the ranges that slots allow; once none is in flight any more,
  // ends with the failure or the check of the whole object.
  void GetMoreRanges() {
    while (!failure_ && plan_.HasNext() && slots_.TryReserve()) GetRange(plan_.Next());
    if (slots_.in_flight() > 0) return;
    if (failure_) return End({failure_, true});
    auto self = shared_from_this();
    check_->WhenHashed(prefix_.end(), [self] {
      if (!self->failure_ && self->prefix_.end() == self->plan_.total())
        self->failure_ = self->check_->Verify(self->etag_);
      self->End({self->failure_, true});
    });
  }

  void GetRange(ByteRange range) {
    storage::CallOptions opt = MeteredCall();
    opt.extra_headers.emplace_back("If-Match", etag_);
    auto written = std::make_shared<uint64_t>(0);
    auto self = shared_from_this();
    client_->StartGetObject(Input(RangeOf(range.first, range.length)),
                            RangeWriter(request_.file, range, written), opt,
                            [self, range, written](const Result<storage::GetObjectOutput>& r) {
                              self->RangeEnded(range, *written, r.ok() ? nullptr : r.error());
                            });
  }

  void RangeEnded(ByteRange range, uint64_t written, const Error& err) {
    slots_.Release();
    if (!failure_) {
      if (err) {
        failure_ = err;
      } else if (written != range.length) {
        failure_ = NewError("ranged download: " + std::to_string(written) + " bytes instead of " +
                            std::to_string(range.length));
      } else {
        failure_ = check_->HashUpTo(prefix_.Arrived(range));
      }
    }
    GetMoreRanges();
  }

  void End(DownloadEnd end) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(end));
  }

  storage::Client* client_;
  DownloadRequest request_;
  uint64_t part_size_;
  bool in_ranges_;
  PartSlots slots_;
  std::function<void(DownloadEnd)> done_;
  std::shared_ptr<BodyCheck> check_;
  storage::ReplyMeta meta_;
  bool reply_started_ = false;  // the reply written in order has begun
  WrittenPrefix prefix_;
  RangePlan plan_;
  std::string etag_;  // the ETag the ranges are pinned to
  Error failure_;
};

}  // namespace

void StartDownload(Pipeline* pipeline, storage::Client* client, const DownloadRequest& request,
                   const TransferOptions& options, std::function<void(DownloadEnd)> done) {
  auto download = std::make_shared<Download>(pipeline, client, request, options, std::move(done));
  download->Start();
}

}  // namespace rerizad
