// The bucket commands: list, new, info, remove and clean.
#include "cmd/bucket.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cmd/config.h"
#include "cmd/errors.h"
#include "cmd/helpers.h"
#include "storage/decode.h"
#include "storage/listing.h"
#include "storage/printer.h"
#include "transfer/batch_delete.h"
#include "transfer/listing_walk.h"
#include "transfer/pipeline.h"
#include "transfer/steps.h"
#include "util/text.h"

namespace rerizad {

namespace {

using storage::FormatRecord;

// The bucket named by the first argument, else the default bucket. A
// storage URI that does not parse is an error of `command`; an empty result
// is reported with the help of the running command.
Error ResolveBucketOrWarn(cli::Context& ctx, Logger* logger, const char* command, bool use_default,
                          std::string* bucket) {
  Result<std::string> resolved = Helpers::ResolveBucket(ctx.Arg(0));
  if (!resolved) {
    logger->Error(std::string(command) + ": " + EscapeControls(ErrorText(resolved.error())));
    return resolved.error();
  }
  *bucket = *resolved;
  if (bucket->empty() && use_default) *bucket = s3config.Bucket;
  if (!bucket->empty()) return nullptr;
  logger->Warn(ErrorText(ErrEmptyBucketName));
  ctx.ShowHelp();
  return ErrEmptyBucketName;
}

}  // namespace

cli::Action Bucket::Index(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    std::string bucket;
    if (Error err = ResolveBucketOrWarn(ctx, logger, "bucket list", true, &bucket)) return err;
    // 0, the flag's default, leaves the limit to the service, as when absent.
    const Result<int64_t> max_keys =
        Helpers::ReadNumberFlag(ctx, "max-keys", 0, std::numeric_limits<int32_t>::max(), 0);
    if (!max_keys.ok()) {
      logger->Warn(ErrorText(max_keys.error()));
      ctx.ShowHelp();
      return max_keys.error();
    }
    logger->Info("Listing objects of " + Helpers::ShownUri(bucket));

    storage::ListObjectsInput input;
    input.Bucket = bucket;
    input.Delimiter = ctx.String("delimiter");
    input.Marker = ctx.String("marker");
    // S3 answers max-keys=0 with an empty page, so a limit is only sent
    // when one was asked for; the service's default applies otherwise.
    if (*max_keys != 0) input.MaxKeys = *max_keys;
    input.Prefix = ctx.String("prefix");
    auto reply = client->ListObjects(input);
    if (!reply) {
      logger->Error("s3client.ListObjects(" + FormatRecord(input) +
                    "): " + ErrorText(reply.error()));
      return reply.error();
    }
    // The marker that, given back as --marker, lists the next page.
    logger->Info("OK!\n{\n\tNextMarker: " + storage::ShownNextMarker(*reply) +
                 ",\n\tIsTruncated: " + (reply->IsTruncated.value_or(false) ? "true" : "false") +
                 "\n}");

    std::string lines;
    if (reply->CommonPrefixes) {
      for (const storage::CommonPrefix& prefix : *reply->CommonPrefixes)
        if (prefix.Prefix) lines += FormatRecord(prefix) + "\n";
    }
    const bool detail = ctx.Bool("with-detail");
    if (reply->Contents) {
      for (const storage::ObjectEntry& object : *reply->Contents) {
        if (!object.Key) continue;
        if (detail) {
          lines += FormatRecord(object) + "\n";
        } else {
          // Written past the logger: escaped here, so that a name cannot
          // start a line of its own or move the cursor.
          lines += EscapeControls(*object.Key) + " (" + EscapeControls(object.ETag.value_or("")) +
                   ")\n";
        }
      }
    }
    logger->Raw(lines);
    return nullptr;
  };
}

cli::Action Bucket::Create(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    std::string bucket;
    if (Error err = ResolveBucketOrWarn(ctx, logger, "bucket new", false, &bucket)) return err;
    logger->Info("Creating new bucket " + Helpers::ShownUri(bucket));

    storage::CreateBucketInput input;
    input.Bucket = bucket;
    storage::CallOptions options;
    std::string storage_class = ctx.String("storage");
    for (char& c : storage_class)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (storage_class == "line") options.extra_headers.emplace_back("X-Amz-Storage-Class", "line");

    auto reply = client->CreateBucket(input, options);
    if (!reply) {
      logger->Error("s3client.CreateBucket(" + FormatRecord(input) +
                    "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK");
    return nullptr;
  };
}

cli::Action Bucket::Explore(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    std::string bucket;
    if (Error err = ResolveBucketOrWarn(ctx, logger, "bucket info", true, &bucket)) return err;
    logger->Info("Exploring bucket " + Helpers::ShownUri(bucket));

    storage::HeadBucketInput input;
    input.Bucket = bucket;
    Result<storage::ReplyMeta> meta = Helpers::HeadBucketReply(client, input);
    if (!meta) {
      logger->Error("s3client.HeadBucket(" + FormatRecord(input) + "): " + ErrorText(meta.error()));
      return meta.error();
    }
    const std::string region = meta->headers.Get("X-Amz-Region");
    const std::string storage_class = meta->headers.Get("X-Amz-Storage-Class");
    const std::string endpoint = vuroconfig.HostByRegion(region);
    logger->Info("OK\n{\n\t\"endpoint\": \"" + endpoint + "\",\n\t\"region\": \"" + region +
                 "\",\n\t\"storage\": \"" + storage_class + "\"\n}");
    return nullptr;
  };
}

cli::Action Bucket::Destroy(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    std::string bucket;
    if (Error err = ResolveBucketOrWarn(ctx, logger, "bucket remove", true, &bucket)) return err;
    logger->Info("Removing bucket " + Helpers::ShownUri(bucket));

    storage::DeleteBucketInput input;
    input.Bucket = bucket;
    storage::ReplyMeta meta;
    storage::CallOptions options;
    options.reply = &meta;
    auto reply = client->DeleteBucket(input, options);
    if (!reply) {
      logger->Error("s3client.DeleteBucket(" + FormatRecord(input) +
                    "): " + ErrorText(reply.error()));
      return reply.error();
    }
    if (meta.status == 200) {
      logger->Info("OK");
    } else {
      logger->Warn(storage::ReasonPhrase(meta.status));
    }
    return nullptr;
  };
}

namespace {

// The lines of the removal of `key`, in its place: they come when it is
// reported.
void LogRemoval(Logger* logger, const std::string& bucket, const std::string& key, const Error& err,
                const storage::DeleteObjectOutput& out) {
  const std::string where = Helpers::ShownUri(bucket, key);
  logger->Info("Removing object " + where);
  if (err)
    logger->Error("s3client.DeleteObject(" + where + "): " + ErrorText(err));
  else
    logger->Info("OK\n" + FormatRecord(out));
}

// The lines of a removal with DeleteObjects requests: the same lines as one
// removal after another, in the same order, from the entries of the
// replies; failed keys are counted in `failed`.
BatchRemovalLines BatchLines(Logger* logger, const std::string& bucket, int* failed) {
  return [logger, bucket, failed](const std::vector<KeyRemoval>& removals,
                                  const std::vector<std::string>& unasked) {
    for (const KeyRemoval& r : removals) {
      if (r.err) ++*failed;
      LogRemoval(logger, bucket, r.key, r.err, r.out);
    }
    for (const std::string& key : unasked) {
      ++*failed;
      logger->Error("s3client.DeleteObjects(" + Helpers::ShownUri(bucket) +
                    "): the reply names a key that was not sent: " + EscapeControls(key));
    }
  };
}

// Removes every key that the listing of `bucket` under `prefix` gives; the
// error counts the removals that failed. Failed deletions do not stop the
// cleaning. With several jobs, the deletions of a page run at once while the
// next page is listed; the lines come in listing order. With `batch`, each
// page's keys go in DeleteObjects requests of up to 1000 keys, from pages of
// 1000, split over half the jobs.
Error RemoveListed(storage::Client* client, Logger* logger, const std::string& bucket,
                   const std::string& prefix, const TransferOptions& transfer, bool batch) {
  Pipeline pipeline(client, transfer.jobs, /*stop_at_failure=*/false);
  const size_t keys_per_delete = KeysPerDelete(transfer.jobs);
  std::vector<std::string> keys;
  int failed_keys = 0;
  auto flush = [&] {
    if (!keys.empty())
      AddBatchRemoval(&pipeline, client, bucket, std::exchange(keys, {}),
                      BatchLines(logger, bucket, &failed_keys));
  };
  storage::ListObjectsInput first;
  first.Bucket = bucket;
  first.MaxKeys = batch ? static_cast<int64_t>(kMaxKeysPerDelete) : 100;
  first.Prefix = prefix;
  ListingVisitor visitor;
  visitor.entry = [&](const storage::ObjectEntry& object) -> Error {
    if (!object.Key) return nullptr;
    if (!batch) {
      AddRemoval(&pipeline, client, {bucket, *object.Key},
                 [logger, bucket, key = *object.Key](const auto& reply) {
                   LogRemoval(logger, bucket, key, reply.error(), *reply);
                 });
      return nullptr;
    }
    keys.push_back(*object.Key);
    if (keys.size() == keys_per_delete) flush();
    return nullptr;
  };
  visitor.page_done = [&](const std::string&) -> Error {
    flush();
    return nullptr;
  };
  visitor.failed = [&](const storage::ListObjectsInput& input, const Error& err, bool) {
    pipeline.AddDone({nullptr, [logger, input, err] {
                        logger->Error("s3client.ListObjects(" + FormatRecord(input) +
                                      "): " + ErrorText(err));
                      }});
    return err;
  };
  Error walk = WalkListing(client, &pipeline, first, visitor);
  flush();
  pipeline.Finish();
  if (walk) return walk;
  const int failed = batch ? failed_keys : pipeline.failed();
  if (failed == 0) return nullptr;
  Error err = NewError(std::to_string(failed) + (failed == 1 ? " object" : " objects") +
                       " could not be removed");
  logger->Error(ErrorText(err));
  return err;
}

}  // namespace

cli::Action Bucket::Clean(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    std::string bucket;
    if (Error err = ResolveBucketOrWarn(ctx, logger, "bucket clean", true, &bucket)) return err;
    const std::string prefix = ctx.String("prefix");
    if (prefix.empty()) {
      logger->Warn(ErrorText(ErrEmptyObjectPrefix));
      ctx.ShowHelp();
      return ErrEmptyObjectPrefix;
    }
    logger->Info("Cleaning objects of bucket " + Helpers::ShownUri(bucket) + " with prefix " +
                 EscapeControls(prefix));

    TransferOptions transfer;
    if (Error err = Helpers::ReadTransferFlags(ctx, &transfer)) {
      logger->Warn(ErrorText(err));
      ctx.ShowHelp();
      return err;
    }
    return RemoveListed(client, logger, bucket, prefix, transfer, ctx.Bool("batch"));
  };
}

}  // namespace rerizad
