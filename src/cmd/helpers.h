// Shared lookups of the commands: the credentials check, region names,
// storage URIs, existence and region lookups, content types.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "transfer/options.h"
#include "util/error.h"

namespace rerizad {

// The storage URI scheme.
extern const char* const defaultCliScheme;  // "vuro://"

struct BucketKey {
  std::string bucket;
  std::string key;
};

namespace cli {
class Context;
}

struct Helpers {
  // The variable that holds the number of jobs when --jobs is not given.
  static constexpr const char* kJobsVariable = "RERIZAD_JOBS";

  // The --jobs and --part-size flags of a transfer command: 1 to kMaxJobs
  // jobs (none given: RERIZAD_JOBS, and without it one); a part size in MiB
  // within what the service accepts (none given: the default). A value given
  // out of range, 0 included, is an error naming the flag; a RERIZAD_JOBS
  // that is not a decimal number within the range is an error naming the
  // variable, and an empty one counts as unset. The second form reads the
  // variable through `getenv`.
  static Error ReadTransferFlags(const cli::Context& ctx, TransferOptions* out);
  static Error ReadTransferFlags(const cli::Context& ctx, TransferOptions* out,
                                 const std::function<const char*(const char*)>& getenv);

  // The number flag `name`: `absent` when it was not given, else its value
  // when it lies within [min, max]. A value outside is an error naming the
  // flag and the range, followed by `unit` in parentheses when not empty.
  static Result<int64_t> ReadNumberFlag(const cli::Context& ctx, const std::string& name,
                                        int64_t min, int64_t max, int64_t absent,
                                        const std::string& unit = "");

  // Succeeds when anything exists at `path`; a missing file gives the
  // message that shows what a credentials file looks like.
  static Error EnsureS3Credentions(const std::string& path);

  // Region names of the current catalogue, in order; unnamed regions skipped.
  static std::vector<std::string> AvailableRegions();

  // "vuro://bucket/key" split as a URI: bucket = host, key = path less one
  // leading "/", percent-decoded; query and fragment dropped.
  static Result<BucketKey> ParseVuroUri(const std::string& text);
  // Parse, then CheckExistVuroUri. The bucket and key are returned with
  // ErrMissingBucket and ErrMissingObject too.
  static Error ParseAndCheckExistVuroUri(storage::Client* client, const std::string& text,
                                         BucketKey* out);
  // One existence lookup of the bucket (no key) or of the object:
  // ErrMissingBucket / ErrMissingObject when the service says it is not found.
  static Error CheckExistVuroUri(storage::Client* client, const BucketKey& at);
  // A command's argument, trimmed: the bucket (the host) of a storage URI,
  // or the text itself as a bucket name. A text that starts with "vuro://"
  // but does not parse gives the parse error.
  static Result<std::string> ResolveBucket(const std::string& text);
  // The same for an object: a storage URI's bucket and key, or a plain name
  // cleaned into a key (no bucket; a leading "." dropped).
  static Result<BucketKey> ResolveObjectWithBucket(const std::string& text);
  // A bucket's or an object's storage URI for a console line, with the
  // control characters of the names escaped.
  static std::string ShownUri(const std::string& bucket);
  static std::string ShownUri(const std::string& bucket, const std::string& key);
  static bool IsBucketExist(storage::Client* client, const std::string& bucket);
  static bool IsObjectExist(storage::Client* client, const std::string& bucket,
                            const std::string& key);
  static Result<std::string> ResolveRegionOfBucket(storage::Client* client,
                                                   const std::string& bucket);
  // The status and headers of the reply to a HEAD on the bucket (its
  // X-Amz-Region and X-Amz-Storage-Class), or the request's error.
  static Result<storage::ReplyMeta> HeadBucketReply(storage::Client* client,
                                                    const storage::HeadBucketInput& input);
  static bool IsLocalPathExist(const std::string& path);
  static std::string GuessMIMETypeByKeyWithDefault(const std::string& key,
                                                   const std::string& given);

  // ---- Copy engines (helpers_copy.cpp) ----
  // The engines that reach the service run their requests through a
  // Pipeline (transfer/pipeline.h) with `transfer.jobs` in flight.
  // `class FilterFunc` (cmd/filter.h) and `class Logger` (log/logger.h) name
  // the rerizad types; the audit logger receives one line per file or object.
  // With an `update` (cmd/copy_update.h: --skip-same, --delete, --dry-run),
  // a tree's source and destination are matched in the byte order of their
  // names, the destination read from listings; the destination's unmatched
  // names are kept in it for removal after the run.

  // The name that one file or object called `source` (a path or a key)
  // takes at the destination `dest` (a key, or a local path). A `dest`
  // ending in "/" names a folder: the result is `dest` followed by the last
  // element of `source`, whose own trailing "/" (a folder-marker object) is
  // kept; a source without an element gives `dest`. An empty `dest` gives
  // `bare` (a file's base name, an object's whole key); any other `dest` is
  // the name itself.
  static std::string DestinationName(const std::string& dest, const std::string& source,
                                     const std::string& bare = "");

  // A local file, or with `recursive` a directory tree, to another local path.
  // Entries of a tree that are not copied (pipes, sockets, devices; and
  // symbolic links in an upload) get a warning on `console` when given.
  static Error LocalCopy(const std::string& src, const std::string& dst, bool recursive,
                         const class FilterFunc& filter, class Logger* auditlog,
                         class Logger* console = nullptr, struct CopyUpdate* update = nullptr);
  // A local file, or with `recursive` every regular file of a tree, to a bucket.
  // A tree goes to the bucket's top, or below a `dstkey` ending in "/".
  static Error Local2vuroCopy(storage::Client* client, const std::string& srcpath,
                              const std::string& srcname, const std::string& dstbucket,
                              const std::string& dstkey, bool recursive,
                              const class FilterFunc& filter, class Logger* auditlog,
                              const TransferOptions& transfer = {}, class Logger* console = nullptr,
                              struct CopyUpdate* update = nullptr);
  // One object (non-empty srckey) or a whole bucket to the local file system.
  static Error Vuro2localCopy(storage::Client* client, const std::string& srcbucket,
                              const std::string& srckey, const std::string& dstpath,
                              const std::string& dstname, const class FilterFunc& filter,
                              class Logger* auditlog, const TransferOptions& transfer = {},
                              struct CopyUpdate* update = nullptr);
  // One object or a whole bucket into a bucket, copied on the service's side;
  // a bucket goes to the top of the other, or below a `dstkey` ending in "/".
  // The copies keep the source's content type.
  static Error Vuro2vuroCopy(storage::Client* client, const std::string& srcbucket,
                             const std::string& srckey, const std::string& dstbucket,
                             const std::string& dstkey, const class FilterFunc& filter,
                             class Logger* auditlog, const TransferOptions& transfer = {},
                             struct CopyUpdate* update = nullptr);
};

}  // namespace rerizad
