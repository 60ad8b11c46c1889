#include "transfer/steps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "log/progress.h"
#include "storage/storage_error.h"
#include "transfer/local_copy.h"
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
  return "\"" + EscapeControls(out) + "\"";
}

Error RefusedKey(const std::string& key, const std::string& root) {
  return NewError("refusing key " + Quote(key) + ": its target is outside " + root);
}

// The outcome of a step whose object moved, or failed on the way.
Pipeline::Outcome Moved(const Error& err, const MovedLines& lines) {
  return {err, [lines, err] { lines(err); }};
}

// Opens the destination of a download of `name` below `root`, making the
// folders above it; a path outside `root` is refused.
Result<std::shared_ptr<OutputFile>> OpenBelow(const std::string& root, const std::string& name,
                                              const std::string& key) {
  const std::string target = PathBelow(root, name);
  if (!IsInside(root, target)) return RefusedKey(key, root);
  if (name.find('/') != std::string::npos) {
    const std::string dir_path = PathBelow(root, CleanPath(name.substr(0, name.rfind('/'))));
    if (!IsInside(root, dir_path)) return RefusedKey(key, root);
    if (Error err = MkdirAll(dir_path)) return err;
  }
  auto opened = OpenDestination(target);
  if (!opened) return opened.error();
  return std::shared_ptr<OutputFile>(std::move(*opened));
}

}  // namespace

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
    if (Progress* progress = CurrentProgress()) progress->TotalsKnown();
    return added;
  });
}

Error AddFileUpload(Pipeline* pipeline, storage::Client* client, const std::string& path,
                    const storage::MultipartTarget& target, const TransferOptions& options,
                    const MovedLines& lines, const std::shared_ptr<UniqueFd>& opened) {
  return pipeline->Add([=](const Pipeline::StepDone& done) {
    std::shared_ptr<UniqueFd> in = opened;
    if (!in) {
      in = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in->ok()) return done({NewSystemError("open", path, errno), nullptr});
    }
    struct stat st;
    if (::fstat(in->get(), &st) != 0) return done({NewSystemError("stat", path, errno), nullptr});
    if (Progress* progress = CurrentProgress())
      progress->AddTotal(static_cast<uint64_t>(st.st_size), 1);
    StartFileUpload(
        pipeline, client, in, path, static_cast<uint64_t>(st.st_size), target, options,
        [=](const Result<storage::PutObjectOutput>& reply) { done(Moved(reply.error(), lines)); });
  });
}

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
  if (Progress* progress = CurrentProgress()) progress->AddTotal(size.value_or(0), 1);
  DownloadRequest request;
  request.bucket = source.bucket;
  request.key = source.key;
  request.file = file.get();
  request.size = size;
  StartDownload(pipeline, client, request, options, [=](const DownloadEnd& end) {
    // The request failed before its body began: no lines. A failure once
    // the body was under way is a failed transfer.
    if (end.err && !end.body_started) return done({end.err, nullptr});
    if (end.err) return done(Moved(end.err, lines));
    done(Moved(file->Commit(), lines));
  });
}

}  // namespace

Error AddDownload(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                  const std::string& root, const std::string& name, std::optional<uint64_t> size,
                  const TransferOptions& options, const MovedLines& lines,
                  const DownloadTwin& twin) {
  return pipeline->Add([=](const Pipeline::StepDone& done) {
    if (twin.key.empty())
      return StartDownloadBelow(pipeline, client, source, root, name, size, options, lines, done);
    storage::HeadObjectInput head;
    head.Bucket = source.bucket;
    head.Key = twin.key;
    client->StartHeadObject(head, {}, [=](const Result<storage::HeadObjectOutput>& reply) {
      if (reply.ok()) return done(Moved(twin.clash, lines));
      const storage::StorageError* se = storage::AsStorageError(reply.error());
      if (se == nullptr || se->status() != 404) return done({reply.error(), nullptr});
      StartDownloadBelow(pipeline, client, source, root, name, size, options, lines, done);
    });
  });
}

bool IsFolderMarker(const storage::ObjectEntry& entry) {
  const std::string key = entry.Key.value_or("");
  return !key.empty() && key.back() == '/' && entry.Size && *entry.Size == 0;
}

std::optional<uint64_t> ListedSize(const storage::ObjectEntry& entry) {
  if (entry.Size && *entry.Size >= 0) return static_cast<uint64_t>(*entry.Size);
  return std::nullopt;
}

Error AddMarkedFolder(Pipeline* pipeline, const std::string& root, const std::string& key,
                      const MovedLines& lines) {
  const std::string folder = PathBelow(root, key);
  if (!IsInside(root, folder)) return pipeline->AddDone({RefusedKey(key, root), nullptr});
  if (Error err = MkdirAll(folder)) return pipeline->AddDone({err, nullptr});
  return pipeline->AddDone(Moved(nullptr, lines));
}

Error AddServerCopy(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                    std::optional<uint64_t> size, const ObjectName& target,
                    const TransferOptions& options, const MovedLines& lines) {
  return pipeline->Add([=](const Pipeline::StepDone& done) {
    StartServerCopy(pipeline, client, source, size, target, options,
                    [=](const Error& err) { done(Moved(err, lines)); });
  });
}

Error AddRemoval(Pipeline* pipeline, storage::Client* client, const ObjectName& object,
                 const RemovalLines& lines) {
  return pipeline->Add([client, object, lines](const Pipeline::StepDone& done) {
    storage::DeleteObjectInput input;
    input.Bucket = object.bucket;
    input.Key = object.key;
    client->StartDeleteObject(input, {},
                              [lines, done](const Result<storage::DeleteObjectOutput>& reply) {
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
              done({nullptr, [lines, removals = std::move(removals), unasked = std::move(unasked)] {
                      lines(removals, unasked);
                    }});
            });
      });
}

Result<storage::PutObjectOutput> UploadOne(storage::Client* client, const UploadSource& source,
                                           const storage::MultipartTarget& target,
                                           const TransferOptions& options) {
  if (Progress* progress = CurrentProgress()) progress->AddTotal(source.file ? source.size : 0, 1);
  std::optional<Result<storage::PutObjectOutput>> result;
  {
    Pipeline pipeline(client, options.jobs);
    pipeline.Add([&](const Pipeline::StepDone& done) {
      const auto finish = [&result, done](Result<storage::PutObjectOutput> reply) {
        result = std::move(reply);
        done({nullptr, nullptr});
      };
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
