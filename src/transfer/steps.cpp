/*
 * Turns uploads, downloads, server copies, removals and folder creation into steps of a Pipeline,
 * and runs them. The work of a step sits in a closure that copies its arguments, since it may run
 * after the adding call has returned; the raw pipeline and client pointers must outlive it. A step
 * ends by calling `done` with an error and a callback for its lines, where a null callback means
 * no lines. A StepWrap can put a check in front, such as UnlessSame with FileHoldsObject, which
 * skips the work when the local file already matches the object. UploadOne and DownloadOne instead
 * run one transfer on a pipeline of their own and hand back its full result.
 */
#include "transfer/steps.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "log/progress.h"
#include "storage/digest.h"
#include "storage/storage_error.h"
#include "transfer/local_copy.h"
#include "transfer/sameness.h"
#include "transfer/upload.h"
#include "util/fs.h"
#include "util/output_file.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

namespace {

// A text in double quotes, with quotes and backslashes escaped, and control
// bytes as EscapeControls writes them.
std::string Quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  // Controls are escaped after the loop: the other way round, any backslash EscapeControls writes
  // would be doubled. A text of a"b comes out as "a\"b".
  return "\"" + EscapeControls(out) + "\"";
}

Error RefusedKey(const std::string& key, const std::string& root) {
  return NewError("refusing key " + Quote(key) + ": its target is outside " + root);
}

// The outcome of a step whose object moved, or failed on the way.
Pipeline::Outcome Moved(const Error& err, const MovedLines& lines) {
  // `lines` is wrapped here, not called, so the pipeline decides when it runs. It gets the error
  // too, so it runs for success and failure alike.
  return {err, [lines, err] { lines(err); }};
}

// Opens the destination of a download of `name` below `root`, making the
// folders above it; a path outside `root` is refused.
Result<std::shared_ptr<OutputFile>> OpenBelow(const std::string& root, const std::string& name,
                                              const std::string& key) {
  // PathBelow only joins and cleans; the IsInside test is what holds a key with ".." segments
  // below `root`, so it must come before anything is created.
  const std::string target = PathBelow(root, name);
  if (!IsInside(root, target)) return RefusedKey(key, root);
  if (name.find('/') != std::string::npos) {
    // For a name of "a/b/c.txt" the folder part is "a/b". It is cut from the raw name, not from
    // the cleaned target, and so gets its own test before MkdirAll.
    const std::string dir_path = PathBelow(root, CleanPath(name.substr(0, name.rfind('/'))));
    if (!IsInside(root, dir_path)) return RefusedKey(key, root);
    if (Error err = MkdirAll(dir_path)) return err;
  }
  auto opened = OpenDestination(target);
  if (!opened) return opened.error();
  // Shared ownership, because the download's completion callback is copyable and has to keep the
  // file alive until the transfer ends.
  return std::shared_ptr<OutputFile>(std::move(*opened));
}

}  // namespace

// Finish is called even when `add` fails, so the steps added before the failure are still seen
// through. An error from Finish wins; the one from `add` is returned only when Finish has none.
Error RunSteps(storage::Client* client, const TransferOptions& options,
               const std::function<Error(Pipeline*)>& add) {
  Pipeline pipeline(client, options.jobs);
  Error added = add(&pipeline);
  Error first = pipeline.Finish();
  return first ? first : added;
}

Error RunTreeSteps(storage::Client* client, const TransferOptions& options,
                   const std::function<Error(Pipeline*)>& add) {
  if (Progress* progress = CurrentProgress()) progress->BeginCounting();
  return RunSteps(client, options, [&](Pipeline* pipeline) {
    Error added = add(pipeline);
    // Reached also when `add` failed, and before RunSteps calls Finish, so the counting phase is
    // closed in either case.
    if (Progress* progress = CurrentProgress()) progress->TotalsKnown();
    return added;
  });
}

// The step as `wrap` makes it, if given.
Pipeline::Step Wrapped(const StepWrap& wrap, Pipeline::Step step) {
  return wrap ? wrap(std::move(step)) : step;
}

Error AddFileUpload(Pipeline* pipeline, storage::Client* client, const std::string& path,
                    const storage::MultipartTarget& target, const TransferOptions& options,
                    const MovedLines& lines, const std::shared_ptr<UniqueFd>& opened,
                    const StepWrap& wrap) {
  // Without a descriptor from the caller, the file is opened only when the step runs, so a step
  // still waiting holds none. Failing to open or stat ends the step without lines; from
  // StartFileUpload on, the outcome carries them.
  return pipeline->Add(Wrapped(wrap, [=](const Pipeline::StepDone& done) {
    std::shared_ptr<UniqueFd> in = opened;
    if (!in) {
      in = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in->ok()) return done({NewSystemError("open", path, errno), nullptr});
    }
    struct stat st;
    // The size is taken from the open descriptor, not from the path, so it belongs to the very
    // file that is read even if the path is replaced meanwhile.
    if (::fstat(in->get(), &st) != 0) return done({NewSystemError("stat", path, errno), nullptr});
    if (Progress* progress = CurrentProgress())
      progress->AddTotal(static_cast<uint64_t>(st.st_size), 1);
    StartFileUpload(
        pipeline, client, in, path, static_cast<uint64_t>(st.st_size), target, options,
        [=](const Result<storage::PutObjectOutput>& reply) { done(Moved(reply.error(), lines)); });
  }));
}

// Joins only and checks nothing: a caller that takes `name` from a key must test the result with
// IsInside. An empty name gives `root` exactly as it was passed, uncleaned.
std::string PathBelow(const std::string& root, const std::string& name) {
  return name.empty() ? root : CleanPath(root + "/" + name);
}

namespace {

// The download step's work once nothing stands in its way.
void StartDownloadBelow(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                        const std::string& root, const std::string& name,
                        std::optional<uint64_t> size, const TransferOptions& options,
                        const MovedLines& lines, const Pipeline::StepDone& done) {
  auto opened = OpenBelow(root, name, source.key);
  if (!opened) return done({opened.error(), nullptr});
  std::shared_ptr<OutputFile> file = *opened;
  // An unknown size counts as 0 bytes, but the object itself is still counted.
  if (Progress* progress = CurrentProgress()) progress->AddTotal(size.value_or(0), 1);
  DownloadRequest request;
  request.bucket = source.bucket;
  request.key = source.key;
  // The request holds a bare pointer; the callback below owns a share of `file`, which keeps that
  // pointer valid during the download.
  request.file = file.get();
  request.size = size;
  StartDownload(pipeline, client, request, options, [=](const DownloadEnd& end) {
    // The request failed before its body began: no lines. A failure once
    // the body was under way is a failed transfer.
    if (end.err && !end.body_started) return done({end.err, nullptr});
    if (end.err) return done(Moved(end.err, lines));
    // Commit runs only after a download without error, and its own failure is reported as a failed
    // transfer.
    done(Moved(file->Commit(), lines));
  });
}

}  // namespace

Error AddDownload(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                  const std::string& root, const std::string& name, std::optional<uint64_t> size,
                  const TransferOptions& options, const MovedLines& lines, const DownloadTwin& twin,
                  const StepWrap& wrap) {
  return pipeline->Add(Wrapped(wrap, [=](const Pipeline::StepDone& done) {
    // With a twin key, that object is looked up first in the same bucket, and no local file or
    // folder is made until the reply is in. If the twin exists, the step ends with `twin.clash` in
    // place of a download.
    if (twin.key.empty())
      return StartDownloadBelow(pipeline, client, source, root, name, size, options, lines, done);
    storage::HeadObjectInput head;
    head.Bucket = source.bucket;
    head.Key = twin.key;
    client->StartHeadObject(head, {}, [=](const Result<storage::HeadObjectOutput>& reply) {
      if (reply.ok()) return done(Moved(twin.clash, lines));
      const storage::StorageError* se = storage::AsStorageError(reply.error());
      // Only a 404 shows that the twin is absent. Another status, or an error that is no storage
      // reply at all, leaves the question open, so the step fails.
      if (se == nullptr || se->status() != 404) return done({reply.error(), nullptr});
      StartDownloadBelow(pipeline, client, source, root, name, size, options, lines, done);
    });
  }));
}

// An entry without a size is not taken for a marker: "a/" with size 0 is one, "a/" with 5 bytes or
// no size is not.
bool IsFolderMarker(const storage::ObjectEntry& entry) {
  const std::string key = entry.Key.value_or("");
  return !key.empty() && key.back() == '/' && entry.Size && *entry.Size == 0;
}

// Zero is a real size and is kept; a missing or negative one becomes "unknown".
std::optional<uint64_t> ListedSize(const storage::ObjectEntry& entry) {
  if (entry.Size && *entry.Size >= 0) return static_cast<uint64_t>(*entry.Size);
  return std::nullopt;
}

// The folder is made during this call, not in a step. A refused key or a failed MkdirAll is handed
// to the pipeline as a finished step's error, so the return value is only what AddDone gives.
Error AddMarkedFolder(Pipeline* pipeline, const std::string& root, const std::string& key,
                      const MovedLines& lines) {
  const std::string folder = PathBelow(root, key);
  if (!IsInside(root, folder)) return pipeline->AddDone({RefusedKey(key, root), nullptr});
  if (Error err = MkdirAll(folder)) return pipeline->AddDone({err, nullptr});
  return pipeline->AddDone(Moved(nullptr, lines));
}

Error AddServerCopy(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                    std::optional<uint64_t> size, const ObjectName& target,
                    const TransferOptions& options, const MovedLines& lines, const StepWrap& wrap) {
  return pipeline->Add(Wrapped(wrap, [=](const Pipeline::StepDone& done) {
    StartServerCopy(pipeline, client, source, size, target, options,
                    [=](const Error& err) { done(Moved(err, lines)); });
  }));
}

Error AddRemoval(Pipeline* pipeline, storage::Client* client, const ObjectName& object,
                 const RemovalLines& lines) {
  return pipeline->Add([client, object, lines](const Pipeline::StepDone& done) {
    storage::DeleteObjectInput input;
    input.Bucket = object.bucket;
    input.Key = object.key;
    client->StartDeleteObject(input, {},
                              [lines, done](const Result<storage::DeleteObjectOutput>& reply) {
                                // The whole reply is copied into the callback, so `lines` can tell
                                // success from failure by itself.
                                done({reply.error(), [lines, reply] { lines(reply); }});
                              });
  });
}

Error AddBatchRemoval(Pipeline* pipeline, storage::Client* client, const std::string& bucket,
                      std::vector<std::string> keys, const BatchRemovalLines& lines) {
  return pipeline->Add(
      [client, bucket, keys = std::move(keys), lines](const Pipeline::StepDone& done) {
        StartBatchDelete(
            client, bucket, keys,
            [lines, done](std::vector<KeyRemoval> removals, std::vector<std::string> unasked) {
              // The step's error is null whatever the batch gave; what became of the keys reaches
              // the caller through `lines` alone.
              done({nullptr, [lines, removals = std::move(removals), unasked = std::move(unasked)] {
                      lines(removals, unasked);
                    }});
            });
      });
}

Pipeline::Step UnlessSame(SameCheck check, Pipeline::Outcome same, Pipeline::Step step) {
  return [check = std::move(check), same = std::move(same),
          step = std::move(step)](const Pipeline::StepDone& done) {
    // The answer may come during this call or after it has returned, so the callback holds its own
    // copies of `same`, `step` and `done`.
    check([same, step, done](bool is_same) {
      if (is_same) return done(same);
      step(done);
    });
  };
}

namespace {

constexpr uint64_t kHashOnThreadsFrom = uint64_t{256} * 1024;

// Whether an object's encryption keeps its ETag from being the MD5 of its
// bytes: KMS keys and keys of the customer's.
bool EtagIsNotOfTheBytes(const storage::HeadObjectOutput& head) {
  const std::string sse = head.ServerSideEncryption.value_or("");
  // A prefix test, so "aws:kms:dsse" counts as well, while "AES256" or no entry does not.
  return sse.rfind("aws:kms", 0) == 0 || head.SSECustomerAlgorithm.has_value();
}

// The part size an object's metadata records, if any.
std::optional<uint64_t> RecordedPartSize(const storage::HeadObjectOutput& head) {
  if (!head.Metadata) return std::nullopt;
  // Names are compared without case because metadata travels as HTTP headers, whose names have
  // none. The first match decides.
  for (const auto& [name, value] : *head.Metadata)
    if (::strcasecmp(name.c_str(), kPartSizeMeta) == 0) return ParseDecimal(value);
  return std::nullopt;
}

// Hashes the file at `path` as FileGivesEtag does, on the client's threads
// from kHashOnThreadsFrom (a smaller file costs less to hash than to hand
// over), and answers on the loop's thread.
void HashAgainst(storage::Client* client, const std::string& path, uint64_t size,
                 const std::string& etag, std::vector<uint64_t> part_sizes,
                 const std::function<void(bool)>& answer) {
  // Shared by the job and the answer, which may run on different threads after this function has
  // returned. It stays false unless the hash is proven equal, so a failed open or read counts as
  // "not the same".
  auto same = std::make_shared<bool>(false);
  auto job = [path, size, etag, part_sizes = std::move(part_sizes), same] {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return;
    struct stat st;
    // Checked again on the open descriptor, since the file may have changed since the caller's
    // stat.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != size)
      return;
    Result<bool> gives = FileGivesEtag(in.get(), size, etag, part_sizes);
    *same = gives.ok() && *gives;
  };
  if (size < kHashOnThreadsFrom) {
    job();
    return answer(*same);
  }
  client->Offload(job, [same, answer] { answer(*same); });
}

}  // namespace

// Goes from cheap to costly: stat, size, a hash against the known ETag, and only then a HeadObject
// request. A false answer also means "cannot tell", which under UnlessSame makes the step run, so
// doubt costs a transfer and never skips one.
SameCheck FileHoldsObject(storage::Client* client, const std::string& path,
                          const ObjectName& object, std::optional<uint64_t> known_size,
                          const std::string& known_etag) {
  return [=](const std::function<void(bool)>& answer) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return answer(false);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (known_size && *known_size != size) return answer(false);
    if (known_size && !storage::PlainEtagMd5(known_etag).empty())
      return HashAgainst(client, path, size, known_etag, {}, answer);
    // An ETag that is neither a plain MD5 nor in the parts form offers nothing to hash against, so
    // the request is spared. One in the parts form goes on, as the part size may be in the
    // object's metadata.
    if (known_size && storage::EtagPartCount(known_etag) == 0) return answer(false);
    storage::HeadObjectInput head;
    head.Bucket = object.bucket;
    head.Key = object.key;
    client->StartHeadObject(head, {}, [=](const Result<storage::HeadObjectOutput>& reply) {
      if (!reply || EtagIsNotOfTheBytes(*reply)) return answer(false);
      const std::string etag = reply->ETag.value_or("");
      // Needed even when the known size matched, because the object may have been replaced since;
      // without a known size this is the first comparison.
      if (!reply->ContentLength || static_cast<uint64_t>(*reply->ContentLength) != size)
        return answer(false);
      const int parts = storage::EtagPartCount(etag);
      if (parts == 0) {
        if (storage::PlainEtagMd5(etag).empty()) return answer(false);
        return HashAgainst(client, path, size, etag, {}, answer);
      }
      // A multipart ETag depends on where the parts were cut, and the count alone does not tell:
      // 20 MiB in 3 parts fits part sizes of 7, 8 or 9 MiB. Hence several candidates may be
      // hashed.
      std::vector<uint64_t> part_sizes = PartSizesToTry(size, parts, RecordedPartSize(*reply));
      if (part_sizes.empty()) return answer(false);
      HashAgainst(client, path, size, etag, std::move(part_sizes), answer);
    });
  };
}

Result<storage::PutObjectOutput> UploadOne(storage::Client* client, const UploadSource& source,
                                           const storage::MultipartTarget& target,
                                           const TransferOptions& options) {
  if (Progress* progress = CurrentProgress()) progress->AddTotal(source.file ? source.size : 0, 1);
  std::optional<Result<storage::PutObjectOutput>> result;
  {
    // The inner scope destroys the pipeline, whose callbacks write `result` by reference, before
    // `result` is moved out.
    Pipeline pipeline(client, options.jobs);
    pipeline.Add([&](const Pipeline::StepDone& done) {
      const auto finish = [&result, done](Result<storage::PutObjectOutput> reply) {
        result = std::move(reply);
        // The pipeline is told of no error even if the upload failed; the failure travels in
        // `result`.
        done({nullptr, nullptr});
      };
      // A stream takes precedence over a file, and text is what remains when neither is set.
      if (source.stream)
        return StartStreamUpload(&pipeline, client, 0, source.name, target, options, finish);
      if (source.file)
        return StartFileUpload(&pipeline, client, source.file, source.name, source.size, target,
                               options, finish);
      StartTextUpload(client, source.text, target, finish);
    });
    pipeline.Finish();
  }
  return std::move(*result);
}

// Follows UploadOne's pattern, with the failure carried in `end`. Nothing is committed here:
// `request.file` stays the caller's, to be dealt with according to `end`.
DownloadEnd DownloadOne(storage::Client* client, const DownloadRequest& request,
                        const TransferOptions& options) {
  if (Progress* progress = CurrentProgress()) progress->AddTotal(0, 1);
  DownloadEnd end;
  {
    Pipeline pipeline(client, options.jobs);
    pipeline.Add([&](const Pipeline::StepDone& done) {
      StartDownload(&pipeline, client, request, options, [&end, done](DownloadEnd e) {
        end = std::move(e);
        done({nullptr, nullptr});
      });
    });
    pipeline.Finish();
  }
  return end;
}

}  // namespace rerizad
