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
#include "transfer/steps.h"
#include "util/fd.h"
#include "util/output_file.h"
#include "util/path.h"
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
  Result<BucketKey> resolved = Helpers::ResolveObjectWithBucket(ctx.Arg(0));
  if (!resolved) {
    logger->Error(std::string(command) + ": " + EscapeControls(ErrorText(resolved.error())));
    return resolved.error();
  }
  *target = *resolved;
  if (target->bucket.empty()) target->bucket = s3config.Bucket;
  return nullptr;
}

// Hands back the same error it was given, so a caller can log, show the help and fail in one
// return statement.
Error WarnWithHelp(cli::Context& ctx, Logger* logger, const Error& err) {
  logger->Warn(ErrorText(err));
  ctx.ShowHelp();
  return err;
}

// A byte offset of at most 19 digits.
bool ParseByteOffset(const std::string& text, uint64_t* out) {
  // The largest 19-digit number, 9999999999999999999, is below the uint64_t limit of
  // 18446744073709551615, so a text that passes cannot overflow. Leading zeros count towards the
  // 19.
  if (text.size() > 19) return false;
  std::optional<uint64_t> value = ParseDecimal(text);
  // The output is written only on success; a refused text leaves the caller's value as it was.
  if (value) *out = *value;
  return value.has_value();
}

// The Range header for the `range` flag: "a,b" is bytes a to b inclusive,
// "a," from a to the end. Returns false for anything else.
bool RangeHeader(const std::string& flag, std::string* header) {
  // The comma is required even for an open end: "0,99" becomes "bytes=0-99" and "100," becomes
  // "bytes=100-", while a plain "100" is refused.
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
  // Equal offsets are allowed because both ends are inclusive: "5,5" asks for one byte. "9,3" is
  // refused, and the header is then left unset.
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

// The bucket, key and transfer flags of `object put`. The key is the --key
// flag, else the argument's; a file uploaded without one keeps its base
// name, and a key that ends in "/" names a folder: the file goes into it
// under its own name, as copy puts a file into a folder key.
Error ReadPutArguments(cli::Context& ctx, Logger* logger, BucketKey* target,
                       TransferOptions* transfer) {
  if (Error err = ResolveTarget(ctx, logger, "object put", target)) return err;
  if (target->bucket.empty()) return WarnWithHelp(ctx, logger, ErrEmptyBucketName);
  if (Error err = Helpers::ReadTransferFlags(ctx, transfer)) return WarnWithHelp(ctx, logger, err);
  const std::string input = ctx.String("input");
  const std::string key_flag = ctx.String("key");
  if (!key_flag.empty()) target->key = key_flag;
  if (!input.empty() && input != "-")
    target->key = Helpers::DestinationName(target->key, input, BaseName(input));
  if (target->key.empty()) return WarnWithHelp(ctx, logger, ErrObjectKeyEmpty);
  return nullptr;
}

// The fault of an input that cannot be uploaded, logged as the open's.
Error InputFault(Logger* logger, const std::string& input, const Error& err) {
  logger->Error("os.Open(" + input + "): " + ErrorText(err));
  return err;
}

// What `object put` uploads: the file `input` (its status `st` as read
// before, read again once open), standard input for "-", else the --content
// text.
Result<UploadSource> OpenInput(cli::Context& ctx, Logger* logger, const std::string& input,
                               struct stat st) {
  UploadSource source;
  if (input == "-") {
    source.stream = true;
    source.name = kStdinLabel;
    return source;
  }
  if (input.empty()) {
    source.text = ctx.String("content");
    return source;
  }
  // Without O_NONBLOCK, opening a pipe put there since the check before
  // would wait for a writer.
  int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return InputFault(logger, input, NewSystemError("open", input, errno));
  source.file = std::make_shared<UniqueFd>(fd);
  if (::fstat(fd, &st) == 0) {
    if (Error err = CheckInputKind(input, st)) return InputFault(logger, input, err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  source.size = static_cast<uint64_t>(st.st_size);
  source.name = input;
  return source;
}

}  // namespace

cli::Action Object::Create(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    TransferOptions transfer;
    if (Error err = ReadPutArguments(ctx, logger, &target, &transfer)) return err;
    const std::string input = ctx.String("input");
    const std::string& bucket = target.bucket;
    const std::string& key = target.key;
    logger->Info("Uploading object " + Helpers::ShownUri(bucket, key));

    // Checked before any request; a missing input is left to the open below.
    struct stat input_st = {};
    if (!input.empty() && input != "-" && ::stat(input.c_str(), &input_st) == 0) {
      if (Error err = CheckInputKind(input, input_st)) return InputFault(logger, input, err);
    }

    if (!ctx.Bool("force") && Helpers::IsObjectExist(client, bucket, key)) {
      logger->Warn(ErrorText(ErrDuplicatedObject));
      return ErrDuplicatedObject;
    }

    Result<UploadSource> source = OpenInput(ctx, logger, input, input_st);
    if (!source) return source.error();
    // "-" or no --input: standard input, as messages name it.
    const std::string source_name = source->file ? input : kStdinLabel;

    storage::MultipartTarget destination;
    destination.bucket = bucket;
    destination.key = key;
    destination.content_type = Helpers::GuessMIMETypeByKeyWithDefault(key, ctx.String("mime"));
    auto reply = UploadOne(client, *source, destination, transfer);
    if (!reply) {
      logger->Error("s3client.PubObject(" + Helpers::ShownUri(bucket, key) + ", " + source_name +
                    "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK\n" + FormatRecord(*reply));
    return nullptr;
  };
}

namespace {

// The Range header that the --range flag asks for, "" without the flag; a
// flag that is not a range is a usage error.
Error ReadRange(cli::Context& ctx, Logger* logger, std::string* range) {
  const std::string range_flag = ctx.String("range");
  if (range_flag.empty() || RangeHeader(range_flag, range)) return nullptr;
  Error err = NewError("invalid value \"" + range_flag +
                       "\" for flag --range: expected FIRST,LAST or FIRST, with byte "
                       "offsets FIRST <= LAST, such as 0,99 or 100,");
  return WarnWithHelp(ctx, logger, err);
}

// The destination of `object get --output`, opened (null for standard
// output). One that exists is refused without --force.
Result<std::unique_ptr<OutputFile>> OpenOutput(cli::Context& ctx, Logger* logger,
                                               const std::string& output) {
  if (!ctx.Bool("force") && !output.empty() && Helpers::IsLocalPathExist(output)) {
    logger->Warn(ErrorText(ErrDuplicatedObject));
    return ErrDuplicatedObject;
  }
  if (output.empty()) return std::unique_ptr<OutputFile>();
  auto opened = OutputFile::Open(output);
  if (!opened) {
    logger->Error("os.OpenFile(" + output +
                  ", O_WRONLY|O_CREATE|O_TRUNC, 0666): " + ErrorText(opened.error()));
    return opened.error();
  }
  return opened;
}

// The lines of a download's end: a failed request, or a transfer broken off
// or not committed, to `dest_name`.
Error EndDownload(Logger* logger, const DownloadEnd& end, OutputFile* file,
                  const storage::GetObjectInput& request, const std::string& dest_name) {
  const std::string copy_failure =
      "io.Copy(" + dest_name + ", " +
      Helpers::ShownUri(request.Bucket.value_or(""), request.Key.value_or("")) + "): ";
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
}

}  // namespace

cli::Action Object::Show(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    if (Error err = ResolveTarget(ctx, logger, "object get", &target)) return err;
    if (target.bucket.empty() || target.key.empty())
      return WarnWithHelp(ctx, logger, ErrEmptyBucketName);
    const std::string& bucket = target.bucket;
    const std::string& key = target.key;

    std::string range;
    if (Error err = ReadRange(ctx, logger, &range)) return err;

    logger->Info("Downloading object " + Helpers::ShownUri(bucket, key));

    TransferOptions transfer;
    if (Error err = Helpers::ReadTransferFlags(ctx, &transfer))
      return WarnWithHelp(ctx, logger, err);
    const std::string output = ctx.String("output");
    auto file = OpenOutput(ctx, logger, output);
    if (!file) return file.error();
    const std::string dest_name = output.empty() ? kStdoutLabel : output;

    storage::GetObjectInput request;
    request.Bucket = bucket;
    request.Key = key;
    if (!range.empty()) request.Range = range;

    // Bytes written to a terminal would tear the line apart.
    if (*file == nullptr && ::isatty(1) == 1) {
      if (Progress* progress = CurrentProgress()) progress->Finish();
    }
    DownloadRequest download;
    download.bucket = bucket;
    download.key = key;
    download.range = range;
    download.file = file->get();
    const DownloadEnd end = DownloadOne(client, download, transfer);
    return EndDownload(logger, end, file->get(), request, dest_name);
  };
}

cli::Action Object::Explore(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    BucketKey target;
    if (Error err = ResolveTarget(ctx, logger, "object info", &target)) return err;
    if (target.bucket.empty() || target.key.empty())
      return WarnWithHelp(ctx, logger, ErrEmptyBucketName);
    const std::string where = Helpers::ShownUri(target.bucket, target.key);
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
    const std::string where = Helpers::ShownUri(target.bucket, target.key);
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
