// The four copy engines of the copy command: local to local, local to
// storage, storage to local and storage to storage. Each walks its tree or
// listing, names each destination, and gives the audit and console lines;
// the steps that move the bytes are in transfer/steps.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "log/logger.h"
#include "storage/client.h"
#include "transfer/listing_walk.h"
#include "transfer/local_copy.h"
#include "transfer/local_names.h"
#include "transfer/pipeline.h"
#include "transfer/steps.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/text.h"
#include "util/walk.h"

namespace rerizad {

namespace {

constexpr int64_t kListPageKeys = 100;

// ---- audit lines ----

void AuditOK(Logger* auditlog, const std::string& src, const std::string& dst) {
  auditlog->Info("copy(" + src + ", " + dst + "): OK!");
}

void AuditFail(Logger* auditlog, const std::string& src, const std::string& dst,
               const std::string& what) {
  auditlog->Error("copy(" + src + ", " + dst + "): " + what);
}

// The audit line of the copy of `src` to `dst`, once it ended.
MovedLines AuditLines(Logger* auditlog, const std::string& src, const std::string& dst) {
  return [auditlog, src, dst](const Error& err) {
    if (err)
      AuditFail(auditlog, src, dst, ErrorText(err));
    else
      AuditOK(auditlog, src, dst);
  };
}

// An object's storage URI as the audit lines give it.
std::string VuroUri(const std::string& bucket, const std::string& key) {
  return defaultCliScheme + bucket + "/" + key;
}

const char* const kSkippedSpecial = "not a regular file (skipped)";

// What an entry that a tree copy leaves out is, for its warning.
const char* EntryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// The console line for an entry of a tree that is not copied.
void WarnSkipped(Logger* console, const std::string& path, mode_t mode) {
  if (console != nullptr)
    console->Warn(EscapeControls(path) + " is " + EntryKind(mode) + " (not copied).");
}

// Copies one regular file of a tree to `target`, creating the folders above
// it that are missing (a folder the filter left out is made for what passes
// below it). Any failure, of the source or of the target, gets its Error
// audit line.
Error CopyTreeFile(const std::string& src, const std::string& target, Logger* auditlog) {
  Error err = CopyFileTo(src, target);
  AuditLines(auditlog, src, target)(err);
  return err;
}

// ---- listing pages ----

using EachListedKey = std::function<Error(const std::string& key, const storage::ObjectEntry&)>;

// Lists the bucket (100 keys a page, no delimiter, the filter's prefix) and
// hands each listed entry whose key is not empty and passes the filter to
// `each`, which adds its step to the pipeline; the first error stops the
// listing. Each page that another follows ends with its audit line.
Error ForEachListedKey(storage::Client* client, Pipeline* pipeline, const std::string& bucket,
                       const FilterFunc& filter, Logger* auditlog, const EachListedKey& each) {
  storage::ListObjectsInput first;
  first.Bucket = bucket;
  first.MaxKeys = kListPageKeys;
  if (!filter.Prefix().empty()) first.Prefix = filter.Prefix();
  ListingVisitor visitor;
  visitor.entry = [&](const storage::ObjectEntry& object) -> Error {
    const std::string key = object.Key.value_or("");
    if (key.empty() || filter.IsFiltered(key)) return nullptr;
    return each(key, object);
  };
  visitor.page_done = [&](const std::string& next) {
    const std::string line = "OK! {NextMarker: " + next + ", IsTruncated: true}";
    return pipeline->AddDone({nullptr, [auditlog, line] { auditlog->Info(line); }});
  };
  visitor.failed = [&](const storage::ListObjectsInput&, const Error& err, bool marker_fault) {
    if (!marker_fault) return pipeline->AddDone({err, nullptr});
    return pipeline->AddDone(
        {NewError(std::string("ListObjects(") + defaultCliScheme + bucket + "): " + ErrorText(err)),
         nullptr});
  };
  return WalkListing(client, pipeline, first, visitor);
}

// Adds the upload of the regular file `file` to the key `key`.
Error AddAuditedUpload(Pipeline* pipeline, storage::Client* client, const std::string& file,
                       const std::string& dstbucket, const std::string& key, Logger* auditlog,
                       const TransferOptions& options,
                       const std::shared_ptr<UniqueFd>& opened = nullptr) {
  storage::MultipartTarget target;
  target.bucket = dstbucket;
  target.key = key;
  target.content_type = Helpers::GuessMIMETypeByKeyWithDefault(key, "");
  return AddFileUpload(pipeline, client, file, target, options,
                       AuditLines(auditlog, file, VuroUri(dstbucket, key)), opened);
}

// Adds the download of one object to `root`/`dstname` (or `root` itself for
// an empty name).
Error AddAuditedDownload(Pipeline* pipeline, storage::Client* client, const std::string& srcbucket,
                         const std::string& srckey, const std::string& root,
                         const std::string& dstname, Logger* auditlog,
                         const TransferOptions& options,
                         std::optional<uint64_t> size = std::nullopt) {
  return AddDownload(pipeline, client, {srcbucket, srckey}, root, dstname, size, options,
                     AuditLines(auditlog, VuroUri(srcbucket, srckey), PathBelow(root, dstname)));
}

// Adds the download of the listed key `key` to its path below `root`,
// unless an earlier key of the listing writes the same file (`names`): that
// fails, naming both keys, in the key's place in the order.
Error AddTreeDownload(Pipeline* pipeline, storage::Client* client, const std::string& srcbucket,
                      const std::string& key, const std::string& root, LocalNames* names,
                      const FilterFunc& filter, Logger* auditlog, const TransferOptions& options,
                      std::optional<uint64_t> size) {
  const std::string uri = VuroUri(srcbucket, key);
  const std::string path = PathBelow(root, key);
  const MovedLines lines = AuditLines(auditlog, uri, path);
  const auto clash = [&](const std::string& earlier) {
    return NewError(VuroUri(srcbucket, earlier) + " and " + uri + " are the same file " + path +
                    " (not copied).");
  };
  const LocalNames::Claim claim = names->Take(key);
  if (claim.kind == LocalNames::Claim::kTaken) {
    Error err = clash(claim.other);
    return pipeline->AddDone({err, [lines, err] { lines(err); }});
  }
  DownloadTwin twin;
  // A plain key that the filter leaves out is not downloaded.
  if (claim.kind == LocalNames::Claim::kAskService && !filter.IsFiltered(claim.other))
    twin = {claim.other, clash(claim.other)};
  return AddDownload(pipeline, client, {srcbucket, key}, root, key, size, options, lines, twin);
}

// One server-side copy to the final key `key`.
Error AddAuditedCopy(Pipeline* pipeline, storage::Client* client, const std::string& srcbucket,
                     const std::string& srckey, const std::string& dstbucket,
                     const std::string& key, Logger* auditlog, const TransferOptions& options,
                     std::optional<uint64_t> size = std::nullopt) {
  return AddServerCopy(pipeline, client, {srcbucket, srckey}, size, {dstbucket, key}, options,
                       AuditLines(auditlog, VuroUri(srcbucket, srckey), VuroUri(dstbucket, key)));
}

// A local tree copied into the folder `dst_root`: what becomes of each
// entry the walk of `src` visits.
struct LocalTree {
  std::string src;       // the source root as given
  std::string dst_root;  // the destination folder (cleaned, absolute)
  struct stat dst_st;    // that folder, known by its identity
  const FilterFunc* filter;
  Logger* auditlog;
  Logger* console;

  Error Visit(const std::string& path, const struct stat* entry, const Error& err) const {
    if (err) return err;
    // The destination may lie inside the source ("copy -r dir dir/out"):
    // the walk leaves it out, or it would copy its own output without end.
    // It is known by its identity, whatever path leads to it.
    if (S_ISDIR(entry->st_mode) && entry->st_dev == dst_st.st_dev && entry->st_ino == dst_st.st_ino)
      return SkipDir();
    if (path == src) return nullptr;
    // The filter sees the name relative to the source root, as the upload
    // engine's does. A folder it leaves out is still walked, and made later
    // for whatever below it passes.
    const std::string rel = RelativeTo(src, path);
    if (filter->IsFiltered(rel)) return nullptr;
    auto abs_path = AbsPath(path);
    if (!abs_path) return abs_path.error();
    auto target = AbsPath(JoinPath(dst_root, rel));
    if (!target) return target.error();
    if (S_ISDIR(entry->st_mode)) return MkdirAll(*target);
    if (S_ISLNK(entry->st_mode)) return CopyLinkTo(*abs_path, *target);
    if (!S_ISREG(entry->st_mode)) {
      // Opening a pipe would wait for a writer; devices and sockets have no
      // bytes of a file to copy.
      WarnSkipped(console, *abs_path, entry->st_mode);
      AuditFail(auditlog, *abs_path, *target, kSkippedSpecial);
      return nullptr;
    }
    // A file that fails stops the walk, as in an upload.
    return CopyTreeFile(*abs_path, *target, auditlog);
  }
};

// Uploads every regular file of the tree at `top` (cleaned, absolute, `root`
// or below it): each file's key is its name relative to `root`, below the
// folder key `dst.key` if one is given. Links and other entries that are not
// regular files are left out with a warning.
Error UploadTree(storage::Client* client, const std::string& root, const std::string& top,
                 const BucketKey& dst, const FilterFunc& filter, Logger* auditlog,
                 const TransferOptions& transfer, Logger* console) {
  return RunTreeSteps(client, transfer, [&](Pipeline* pipeline) {
    return Walk(top,
                [&](const std::string& path, const struct stat* entry, const Error& err) -> Error {
                  if (err) return pipeline->AddDone({err, nullptr});
                  if (path == top) return nullptr;
                  const std::string rel = RelativeTo(root, path);
                  if (rel.empty() || filter.IsFiltered(rel)) return nullptr;
                  if (S_ISDIR(entry->st_mode)) return nullptr;
                  const mode_t mode = entry->st_mode;
                  // Links are not followed and hold no bytes of their own to upload.
                  if (S_ISLNK(mode))
                    return pipeline->AddDone({nullptr, [=] { WarnSkipped(console, path, mode); }});
                  const std::string key = dst.key + rel;
                  if (!S_ISREG(mode)) {
                    const std::string uri = VuroUri(dst.bucket, key);
                    return pipeline->AddDone({nullptr, [=] {
                                                WarnSkipped(console, path, mode);
                                                AuditFail(auditlog, path, uri, kSkippedSpecial);
                                              }});
                  }
                  return AddAuditedUpload(pipeline, client, CleanPath(root + "/" + rel), dst.bucket,
                                          key, auditlog, transfer);
                });
  });
}

}  // namespace

std::string Helpers::DestinationName(const std::string& dest, const std::string& source,
                                     const std::string& bare) {
  if (dest.empty()) return bare;
  if (dest.back() != '/') return dest;
  const std::string last = LastElement(source);
  if (last.empty()) return dest;
  return dest + last + (source.back() == '/' ? "/" : "");
}

// ---- local to local ----

Error Helpers::LocalCopy(const std::string& src, const std::string& dst, bool recursive,
                         const FilterFunc& filter, Logger* auditlog, Logger* console) {
  auto abs_src = AbsPath(src);
  if (!abs_src) return abs_src.error();
  auto abs_dst = AbsPath(dst);
  if (!abs_dst) return abs_dst.error();
  if (*abs_src == *abs_dst) return NewError(src + " and " + dst + " are identical (not copied).");

  UniqueFd in(::open(abs_src->c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return NewSystemError("open", *abs_src, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return NewSystemError("stat", *abs_src, errno);

  if (S_ISDIR(st.st_mode)) {
    if (!recursive)
      return NewError(src + " is a directory (not copied). Please using --recursive option.");
    if (::mkdir(abs_dst->c_str(), 0755) != 0) return NewSystemError("mkdir", *abs_dst, errno);
    LocalTree tree{src, *abs_dst, {}, &filter, auditlog, console};
    if (::stat(abs_dst->c_str(), &tree.dst_st) != 0) return NewSystemError("stat", *abs_dst, errno);
    return Walk(src, [&tree](const std::string& path, const struct stat* entry, const Error& err) {
      return tree.Visit(path, entry, err);
    });
  }

  auto out = OpenDestination(dst, in.get(), src);
  if (!out) return out.error();
  Error err = CopyInto(in.get(), *abs_src, out->get());
  AuditLines(auditlog, *abs_src, dst)(err);
  return err;
}

// ---- local to storage ----

Error Helpers::Local2vuroCopy(storage::Client* client, const std::string& srcpath,
                              const std::string& srcname, const std::string& dstbucket,
                              const std::string& dstkey, bool recursive, const FilterFunc& filter,
                              Logger* auditlog, const TransferOptions& transfer, Logger* console) {
  auto abs_root = AbsPath(srcpath);
  if (!abs_root) return abs_root.error();
  const std::string abs_file = srcname.empty() ? *abs_root : CleanPath(*abs_root + "/" + srcname);

  auto in = std::make_shared<UniqueFd>(::open(abs_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in->ok()) return NewSystemError("open", abs_file, errno);
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return NewSystemError("stat", abs_file, errno);

  if (S_ISDIR(st.st_mode)) {
    if (!recursive)
      return NewError(abs_file + " is a directory (not copied). Please using --recursive option.");
    if (!dstkey.empty() && dstkey.back() != '/')
      return NewError(abs_file + " is a directory and " + VuroUri(dstbucket, dstkey) +
                      " is an object (not copied).");
    in.reset();
    return UploadTree(client, *abs_root, abs_file, {dstbucket, dstkey}, filter, auditlog, transfer,
                      console);
  }

  const std::string key =
      DestinationName(dstkey, abs_file, srcname.empty() ? BaseName(abs_file) : srcname);
  return RunSteps(client, transfer, [&](Pipeline* pipeline) {
    return AddAuditedUpload(pipeline, client, abs_file, dstbucket, key, auditlog, transfer, in);
  });
}

// ---- storage to local ----

Error Helpers::Vuro2localCopy(storage::Client* client, const std::string& srcbucket,
                              const std::string& srckey, const std::string& dstpath,
                              const std::string& dstname, const FilterFunc& filter,
                              Logger* auditlog, const TransferOptions& transfer) {
  auto root = AbsPath(dstpath);
  if (!root) return root.error();
  if (!srckey.empty()) {
    return RunSteps(client, transfer, [&](Pipeline* pipeline) {
      return AddAuditedDownload(pipeline, client, srcbucket, srckey, *root, dstname, auditlog,
                                transfer);
    });
  }

  if (Error err = MkdirAll(*root)) return err;
  LocalNames names;
  return RunTreeSteps(client, transfer, [&](Pipeline* pipeline) {
    return ForEachListedKey(
        client, pipeline, srcbucket, filter, auditlog,
        [&](const std::string& key, const storage::ObjectEntry& object) {
          if (IsFolderMarker(object))
            return AddMarkedFolder(
                pipeline, *root, key,
                AuditLines(auditlog, VuroUri(srcbucket, key), PathBelow(*root, key)));
          return AddTreeDownload(pipeline, client, srcbucket, key, *root, &names, filter, auditlog,
                                 transfer, ListedSize(object));
        });
  });
}

// ---- storage to storage ----

Error Helpers::Vuro2vuroCopy(storage::Client* client, const std::string& srcbucket,
                             const std::string& srckey, const std::string& dstbucket,
                             const std::string& dstkey, const FilterFunc& filter, Logger* auditlog,
                             const TransferOptions& transfer) {
  if (!srckey.empty()) {
    const std::string key = DestinationName(dstkey, srckey, srckey);
    return RunSteps(client, transfer, [&](Pipeline* pipeline) {
      return AddAuditedCopy(pipeline, client, srcbucket, srckey, dstbucket, key, auditlog,
                            transfer);
    });
  }
  if (!dstkey.empty() && dstkey.back() != '/')
    return NewError(defaultCliScheme + srcbucket + " is a bucket and " +
                    VuroUri(dstbucket, dstkey) + " is an object (not copied).");
  // Listed keys keep their whole name below the folder key; a listed folder
  // marker ("photos/") is copied as itself, not into itself.
  return RunTreeSteps(client, transfer, [&](Pipeline* pipeline) {
    return ForEachListedKey(client, pipeline, srcbucket, filter, auditlog,
                            [&](const std::string& key, const storage::ObjectEntry& object) {
                              return AddAuditedCopy(pipeline, client, srcbucket, key, dstbucket,
                                                    dstkey + key, auditlog, transfer,
                                                    ListedSize(object));
                            });
  });
}

}  // namespace rerizad
