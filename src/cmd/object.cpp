// The single-object commands: put, get, info and remove.
#include "cmd/object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "cmd/config.h"
#include "cmd/errors.h"
#include "cmd/helpers.h"
#include "log/progress.h"
#include "storage/printer.h"
#include "transfer/download.h"
#include "transfer/pipeline.h"
#include "transfer/upload.h"
#include "util/fd.h"
#include "util/output_file.h"
#include "util/text.h"

namespace rerizad {

namespace {

using storage::FormatRecord;

// Names that stand for the standard streams in messages.
const char* const kStdinLabel = "/dev/stdin";
const char* const kStdoutLabel = "/dev/stdout";

// Bucket and key from the first argument, the bucket defaulting to the
// configured one. A storage URI that does not parse is an error of `command`.
Error ResolveTarget(cli::Context& ctx, Logger* logger, const char* command, BucketKey* target) {
  if (Error err = Helpers::CheckVuroUriSyntax(ctx.Arg(0))) {
    logger->Error(std::string(command) + ": " + EscapeControls(ErrorText(err)));
    return err;
  }
  *target = Helpers::ResolveObjectWithBucket(ctx.Arg(0));
  if (target->bucket.empty()) target->bucket = s3config.Bucket;
  return nullptr;
}

// A storage URI for a log line, control characters of the names escaped.
std::string ShownUri(const std::string& bucket, const std::string& key) {
  return "vuro://" + EscapeControls(bucket) + "/" + EscapeControls(key);
}

Error WarnWithHelp(cli::Context& ctx, Logger* logger, const Error& err) {
  logger->Warn(ErrorText(err));
  ctx.ShowHelp();
  return err;
}

// The last element of a path: trailing slashes dropped, then the text after
// the last slash; a path of slashes only gives "/".
std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  std::string trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A byte offset of at most 19 digits.
bool ParseByteOffset(const std::string& text, uint64_t* out) {
  if (text.size() > 19) return false;
  std::optional<uint64_t> value = ParseDecimal(text);
  if (value) *out = *value;
  return value.has_value();
}

// The Range header for the `range` flag: "a,b" is bytes a to b inclusive,
// "a," from a to the end. Returns false for anything else.
bool RangeHeader(const std::string& flag, std::string* header) {
  size_t comma = flag.find(',');
  if (comma == std::string::npos) return false;
  uint64_t first = 0;
  uint64_t last = 0;
  if (!ParseByteOffset(flag.substr(0, comma), &first)) return false;
  std::string tail = flag.substr(comma + 1);
  if (tail.empty()) {
    *header = "bytes=" + std::to_string(first) + "-";
    return true;
  }
  if (!ParseByteOffset(tail, &last) || last < first) return false;
  *header = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  return true;
}

// Refuses an input that is neither a regular file nor a folder (a pipe, a
// socket, a device): reading a pipe waits for a writer, and a device such as
// /dev/zero never ends.
Error CheckInputKind(const std::string& input, const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
  return NewError(input + " is not a regular file (not uploaded).");
}

}  // namespace

cli::Action Object::Create(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    if (Error err = ResolveTarget(ctx, logger, "object put", &target)) return err;
    if (target.bucket.empty()) return WarnWithHelp(ctx, logger, ErrEmptyBucketName);

    TransferOptions transfer;
    if (Error err = Helpers::ReadTransferFlags(ctx, &transfer))
      return WarnWithHelp(ctx, logger, err);
    const std::string input = ctx.String("input");
    const std::string key_flag = ctx.String("key");
    if (!key_flag.empty()) target.key = key_flag;
    const bool from_file = !input.empty() && input != "-";
    if (target.key.empty() && from_file) target.key = BaseName(input);
    // A key that ends in "/" names a folder: the file goes into it under its
    // own name, as copy puts a file into a folder key.
    if (from_file) target.key = Helpers::KeyInFolder(target.key, input);
    if (target.key.empty()) return WarnWithHelp(ctx, logger, ErrObjectKeyEmpty);
    const std::string& bucket = target.bucket;
    const std::string& key = target.key;
    logger->Info("Uploading object vuro://" + EscapeControls(bucket) + "/" + EscapeControls(key));

    // Checked before any request; a missing input is left to the open below.
    struct stat input_st;
    if (!input.empty() && input != "-" && ::stat(input.c_str(), &input_st) == 0) {
      if (Error err = CheckInputKind(input, input_st)) {
        logger->Error("os.Open(" + input + "): " + ErrorText(err));
        return err;
      }
    }

    if (!ctx.Bool("force") && Helpers::IsObjectExist(client, bucket, key)) {
      logger->Warn(ErrorText(ErrDuplicatedObject));
      return ErrDuplicatedObject;
    }

    std::shared_ptr<UniqueFd> file;
    std::string source_name;
    if (!input.empty() && input != "-") {
      // Without O_NONBLOCK, opening a pipe put there since the check above
      // would wait for a writer.
      int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        Error err = NewSystemError("open", input, errno);
        logger->Error("os.Open(" + input + "): " + ErrorText(err));
        return err;
      }
      file = std::make_shared<UniqueFd>(fd);
      if (::fstat(fd, &input_st) == 0) {
        if (Error err = CheckInputKind(input, input_st)) {
          logger->Error("os.Open(" + input + "): " + ErrorText(err));
          return err;
        }
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      source_name = input;
    } else {
      source_name = kStdinLabel;  // "-" or no --input: standard input
    }

    storage::MultipartTarget destination;
    destination.bucket = bucket;
    destination.key = key;
    destination.content_type = Helpers::GuessMIMETypeByKeyWithDefault(key, ctx.String("mime"));
    if (Progress* progress = CurrentProgress()) {
      progress->AddTotal(file ? static_cast<uint64_t>(input_st.st_size) : 0, 1);
    }
    std::optional<Result<storage::PutObjectOutput>> result;
    const auto keep = [&result](Result<storage::PutObjectOutput> r) { result = std::move(r); };
    {
      Pipeline pipeline(client, transfer.jobs);
      pipeline.Add([&](const Pipeline::StepDone& done) {
        const auto finish = [keep, done](Result<storage::PutObjectOutput> r) {
          keep(std::move(r));
          done({nullptr, nullptr});
        };
        if (input == "-") {
          StartStreamUpload(&pipeline, client, 0, kStdinLabel, destination, transfer, finish);
          return;
        }
        if (file) {
          StartFileUpload(&pipeline, client, file, input, static_cast<uint64_t>(input_st.st_size),
                          destination, transfer, finish);
          return;
        }
        StartTextUpload(client, ctx.String("content"), destination, finish);
      });
      pipeline.Finish();
    }
    auto& reply = *result;
    if (!reply) {
      logger->Error("s3client.PubObject(vuro://" + EscapeControls(bucket) + "/" +
                    EscapeControls(key) + ", " + source_name + "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK\n" + FormatRecord(*reply));
    return nullptr;
  };
}

cli::Action Object::Show(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    if (Error err = ResolveTarget(ctx, logger, "object get", &target)) return err;
    if (target.bucket.empty() || target.key.empty())
      return WarnWithHelp(ctx, logger, ErrEmptyBucketName);
    const std::string& bucket = target.bucket;
    const std::string& key = target.key;

    std::string range;
    const std::string range_flag = ctx.String("range");
    if (!range_flag.empty() && !RangeHeader(range_flag, &range)) {
      Error err = NewError("invalid value \"" + range_flag +
                           "\" for flag --range: expected FIRST,LAST or FIRST, with byte "
                           "offsets FIRST <= LAST, such as 0,99 or 100,");
      return WarnWithHelp(ctx, logger, err);
    }

    logger->Info("Downloading object vuro://" + EscapeControls(bucket) + "/" + EscapeControls(key));

    TransferOptions transfer;
    if (Error err = Helpers::ReadTransferFlags(ctx, &transfer))
      return WarnWithHelp(ctx, logger, err);
    const std::string output = ctx.String("output");
    if (!ctx.Bool("force") && !output.empty() && Helpers::IsLocalPathExist(output)) {
      logger->Warn(ErrorText(ErrDuplicatedObject));
      return ErrDuplicatedObject;
    }

    std::unique_ptr<OutputFile> file;
    if (!output.empty()) {
      auto opened = OutputFile::Open(output);
      if (!opened) {
        logger->Error("os.OpenFile(" + output +
                      ", O_WRONLY|O_CREATE|O_TRUNC, 0666): " + ErrorText(opened.error()));
        return opened.error();
      }
      file = std::move(*opened);
    }
    const std::string dest_name = output.empty() ? kStdoutLabel : output;

    storage::GetObjectInput request;
    request.Bucket = bucket;
    request.Key = key;
    if (!range.empty()) request.Range = range;

    // Bytes written to a terminal would tear the line apart.
    if (file == nullptr && ::isatty(1) == 1) {
      if (Progress* progress = CurrentProgress()) progress->Finish();
    }
    if (Progress* progress = CurrentProgress()) progress->AddTotal(0, 1);
    DownloadRequest download;
    download.bucket = bucket;
    download.key = key;
    download.range = range;
    download.file = file.get();
    DownloadEnd end;
    {
      Pipeline pipeline(client, transfer.jobs);
      pipeline.Add([&](const Pipeline::StepDone& done) {
        StartDownload(&pipeline, client, download, transfer, [&end, done](DownloadEnd e) {
          end = std::move(e);
          done({nullptr, nullptr});
        });
      });
      pipeline.Finish();
    }
    const std::string copy_failure = "io.Copy(" + dest_name + ", vuro://" + EscapeControls(bucket) +
                                     "/" + EscapeControls(key) + "): ";
    if (end.err) {
      if (end.body_started) {
        // The reply started well and broke off while its body was copied.
        logger->Error(copy_failure + ErrorText(end.err));
      } else {
        logger->Error("s3client.GetObject(" + FormatRecord(request) + "): " + ErrorText(end.err));
      }
      return end.err;
    }
    if (file) {
      if (Error err = file->Commit()) {
        logger->Error(copy_failure + ErrorText(err));
        return err;
      }
    }
    return nullptr;
  };
}

cli::Action Object::Explore(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    if (Error err = ResolveTarget(ctx, logger, "object info", &target)) return err;
    if (target.bucket.empty() || target.key.empty())
      return WarnWithHelp(ctx, logger, ErrEmptyBucketName);
    const std::string where = ShownUri(target.bucket, target.key);
    logger->Info("Exploring object " + where);

    storage::HeadObjectInput request;
    request.Bucket = target.bucket;
    request.Key = target.key;
    auto reply = client->HeadObject(request);
    if (!reply) {
      logger->Error("s3client.HeadObject(" + where + "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK\n" + FormatRecord(*reply));
    return nullptr;
  };
}

cli::Action Object::Destroy(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    if (Error err = ResolveTarget(ctx, logger, "object remove", &target)) return err;
    if (target.bucket.empty() || target.key.empty())
      return WarnWithHelp(ctx, logger, ErrEmptyBucketName);
    const std::string where = ShownUri(target.bucket, target.key);
    logger->Info("Removing object " + where);

    storage::DeleteObjectInput request;
    request.Bucket = target.bucket;
    request.Key = target.key;
    auto reply = client->DeleteObject(request);
    if (!reply) {
      logger->Error("s3client.DeleteObject(" + where + "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK\n" + FormatRecord(*reply));
    return nullptr;
  };
}

}  // namespace rerizad
