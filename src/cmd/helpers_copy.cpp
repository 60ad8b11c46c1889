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

#include "cmd/copy_update.h"
#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "log/logger.h"
#include "storage/client.h"
#include "storage/digest.h"
#include "transfer/destination.h"
#include "transfer/listing_walk.h"
#include "transfer/local_copy.h"
#include "transfer/local_names.h"
#include "transfer/pipeline.h"
#include "transfer/sameness.h"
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

// Whether a key names its local file as it stands: no "." or ".." element,
// no doubled or leading "/", so that its place among a folder's paths is
// its place among the keys.
bool NamesItsFileAsItStands(const std::string& key) { return CleanPath(key) == key; }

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

// What a listing or a walk of the destination found at an entry's name.
using Found = std::optional<DestinationEntry>;

// Adds the upload of the regular file `file` of `size` bytes to the key
// `key`. Under `update`, with what the destination holds there (`found`).
Error AddAuditedUpload(Pipeline* pipeline, storage::Client* client, const std::string& file,
                       const std::string& dstbucket, const std::string& key, Logger* auditlog,
                       const TransferOptions& options,
                       const std::shared_ptr<UniqueFd>& opened = nullptr,
                       CopyUpdate* update = nullptr, uint64_t size = 0, const Found& found = {},
                       bool head_destination = false) {
  storage::MultipartTarget target;
  target.bucket = dstbucket;
  target.key = key;
  target.content_type = Helpers::GuessMIMETypeByKeyWithDefault(key, "");
  const std::string uri = VuroUri(dstbucket, key);
  const MovedLines lines = CountedLines(AuditLines(auditlog, file, uri), update, size);
  SameCheck check;
  if (update != nullptr && update->skip_same && (found || head_destination)) {
    check = found ? FileHoldsObject(client, file, {dstbucket, key}, found->size, found->etag)
                  : FileHoldsObject(client, file, {dstbucket, key}, std::nullopt, "");
  }
  return AddFileUpload(
      pipeline, client, file, target, options, lines, opened,
      UpdateWrap(update, check,
                 update ? SameOutcome(auditlog, file, uri, update, size) : Pipeline::Outcome{},
                 lines));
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
                      std::optional<uint64_t> size, CopyUpdate* update = nullptr,
                      const std::string& etag = "", const Found& found = {}) {
  const std::string uri = VuroUri(srcbucket, key);
  const std::string path = PathBelow(root, key);
  const MovedLines lines = CountedLines(AuditLines(auditlog, uri, path), update, size.value_or(0));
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
  SameCheck check;
  if (update != nullptr && update->skip_same && found && !found->folder && S_ISREG(found->mode))
    check = FileHoldsObject(client, path, {srcbucket, key}, size, etag);
  const StepWrap wrap = UpdateWrap(
      update, check,
      update ? SameOutcome(auditlog, uri, path, update, size.value_or(0)) : Pipeline::Outcome{},
      lines);
  return AddDownload(pipeline, client, {srcbucket, key}, root, key, size, options, lines, twin,
                     wrap);
}

// One server-side copy to the final key `key`.
Error AddAuditedCopy(Pipeline* pipeline, storage::Client* client, const std::string& srcbucket,
                     const std::string& srckey, const std::string& dstbucket,
                     const std::string& key, Logger* auditlog, const TransferOptions& options,
                     std::optional<uint64_t> size = std::nullopt, CopyUpdate* update = nullptr,
                     SameCheck check = nullptr) {
  const std::string src = VuroUri(srcbucket, srckey);
  const std::string dst = VuroUri(dstbucket, key);
  const MovedLines lines = CountedLines(AuditLines(auditlog, src, dst), update, size.value_or(0));
  const StepWrap wrap = UpdateWrap(
      update, std::move(check),
      update ? SameOutcome(auditlog, src, dst, update, size.value_or(0)) : Pipeline::Outcome{},
      lines);
  return AddServerCopy(pipeline, client, {srcbucket, srckey}, size, {dstbucket, key}, options,
                       lines, wrap);
}

// Whether two listed or looked-up objects are the same: the same size and
// the same ETag.
bool SameObject(std::optional<uint64_t> size_a, const std::string& etag_a, uint64_t size_b,
                const std::string& etag_b) {
  return size_a && *size_a == size_b && !storage::EtagText(etag_a).empty() &&
         storage::EtagText(etag_a) == storage::EtagText(etag_b);
}

// Looks both objects up (HeadObject) and proves them the same.
SameCheck ObjectsHoldTheSame(storage::Client* client, const ObjectName& a, const ObjectName& b) {
  return [=](const std::function<void(bool)>& answer) {
    storage::HeadObjectInput head_a;
    head_a.Bucket = a.bucket;
    head_a.Key = a.key;
    client->StartHeadObject(head_a, {}, [=](const Result<storage::HeadObjectOutput>& ra) {
      if (!ra || !ra->ContentLength) return answer(false);
      storage::HeadObjectInput head_b;
      head_b.Bucket = b.bucket;
      head_b.Key = b.key;
      const uint64_t size_a = static_cast<uint64_t>(*ra->ContentLength);
      const std::string etag_a = ra->ETag.value_or("");
      client->StartHeadObject(head_b, {}, [=](const Result<storage::HeadObjectOutput>& rb) {
        answer(rb.ok() && rb->ContentLength &&
               SameObject(size_a, etag_a, static_cast<uint64_t>(*rb->ContentLength),
                          rb->ETag.value_or("")));
      });
    });
  };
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
  CopyUpdate* update = nullptr;
  DestinationCursor* dest = nullptr;  // with `update`

  // What the destination holds at `name`, when it is looked at.
  Result<Found> Look(const std::string& name) const {
    if (dest == nullptr) return Found();
    return dest->Find(name);
  }

  // A regular file of the tree, copied to `target` unless it holds the
  // same bytes already (--skip-same) or the run only tells (--dry-run).
  Error CopyFile(const std::string& from, const std::string& target, uint64_t size,
                 const Found& found) const {
    if (update != nullptr && update->skip_same && found && S_ISREG(found->mode) &&
        found->size == size) {
      Result<bool> same = SameFileBytes(from, target);
      if (same.ok() && *same) {
        SameOutcome(auditlog, from, target, update, size).report();
        return nullptr;
      }
    }
    const MovedLines lines = CountedLines(AuditLines(auditlog, from, target), update, size);
    if (update != nullptr && update->dry_run) {
      lines(nullptr);
      return nullptr;
    }
    Error err = CopyFileTo(from, target);
    lines(err);
    return err;
  }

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
    const bool dry = update != nullptr && update->dry_run;
    if (S_ISDIR(entry->st_mode)) {
      auto found = Look(rel + "/");
      if (!found) return found.error();
      return dry ? nullptr : MkdirAll(*target);
    }
    auto found = Look(rel);
    if (!found) return found.error();
    if (update != nullptr) ++update->sources;
    if (S_ISLNK(entry->st_mode)) {
      if (update != nullptr && update->skip_same && *found && S_ISLNK((*found)->mode)) {
        auto mine = ReadLink(*abs_path);
        auto theirs = ReadLink(*target);
        if (mine && theirs && *mine == *theirs) return nullptr;
      }
      return dry ? nullptr : CopyLinkTo(*abs_path, *target);
    }
    if (!S_ISREG(entry->st_mode)) {
      // Opening a pipe would wait for a writer; devices and sockets have no
      // bytes of a file to copy.
      WarnSkipped(console, *abs_path, entry->st_mode);
      AuditFail(auditlog, *abs_path, *target, kSkippedSpecial);
      return nullptr;
    }
    // A file that fails stops the walk, as in an upload.
    if (update != nullptr)
      return CopyFile(*abs_path, *target, static_cast<uint64_t>(entry->st_size), *found);
    return CopyTreeFile(*abs_path, *target, auditlog);
  }
};

// Uploads every regular file of the tree at `top` (cleaned, absolute, `root`
// or below it): each file's key is its name relative to `root`, below the
// folder key `dst.key` if one is given. Links and other entries that are not
// regular files are left out with a warning.
Error UploadTree(storage::Client* client, const std::string& root, const std::string& top,
                 const BucketKey& dst, const FilterFunc& filter, Logger* auditlog,
                 const TransferOptions& transfer, Logger* console, CopyUpdate* update) {
  return RunTreeSteps(client, transfer, [&](Pipeline* pipeline) {
    std::unique_ptr<DestinationCursor> dest;
    if (update != nullptr)
      dest = BucketDestination(client, pipeline, dst.bucket, dst.key + filter.Prefix(),
                               transfer.jobs, CollectUnmatched(update, dst.key, filter));
    const WalkFunc visit = [&](const std::string& path, const struct stat* entry,
                               const Error& err) -> Error {
      if (err) return pipeline->AddDone({err, nullptr});
      if (path == top) return nullptr;
      const std::string rel = RelativeTo(root, path);
      if (rel.empty() || filter.IsFiltered(rel)) return nullptr;
      if (S_ISDIR(entry->st_mode)) {
        auto found = FindIn(dest.get(), pipeline, dst.key + rel + "/");
        return found.error();
      }
      auto found = FindIn(dest.get(), pipeline, dst.key + rel);
      if (!found) return found.error();
      if (update != nullptr) ++update->sources;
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
      const std::string file = CleanPath(root + "/" + rel);
      const uint64_t size = static_cast<uint64_t>(entry->st_size);
      // Most files of a tree run again are small and the same: proven here
      // at once, they take no step.
      if (update != nullptr && update->skip_same && *found && (*found)->size == size &&
          SmallFileGivesPlainEtag(file, size, (*found)->etag))
        return pipeline->AddDone(
            SameOutcome(auditlog, file, VuroUri(dst.bucket, key), update, size));
      return AddAuditedUpload(pipeline, client, file, dst.bucket, key, auditlog, transfer, nullptr,
                              update, size, *found);
    };
    Error err = update != nullptr ? WalkInKeyOrder(top, visit) : Walk(top, visit);
    if (!err && dest) {
      err = dest->Finish();
      if (err) pipeline->AddDone({err, nullptr});
    }
    return err;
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
                         const FilterFunc& filter, Logger* auditlog, Logger* console,
                         CopyUpdate* update) {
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
    // Under an update the destination folder may exist: it is what the
    // tree is matched with. A dry run makes nothing.
    const bool dry = update != nullptr && update->dry_run;
    if (!dry && ::mkdir(abs_dst->c_str(), 0755) != 0 &&
        (update == nullptr || errno != EEXIST || !IsFolder(*abs_dst)))
      return NewSystemError("mkdir", *abs_dst, errno);
    LocalTree tree{src, *abs_dst, {}, &filter, auditlog, console};
    if (::stat(abs_dst->c_str(), &tree.dst_st) != 0 && !(dry && errno == ENOENT))
      return NewSystemError("stat", *abs_dst, errno);
    std::unique_ptr<DestinationCursor> dest;
    if (update != nullptr) {
      dest = LocalDestination(*abs_dst, CollectUnmatched(update, "", filter));
      tree.update = update;
      tree.dest = dest.get();
    }
    const WalkFunc visit = [&tree](const std::string& path, const struct stat* entry,
                                   const Error& err) { return tree.Visit(path, entry, err); };
    Error err = update != nullptr ? WalkInKeyOrder(src, visit) : Walk(src, visit);
    if (!err && dest) err = dest->Finish();
    return err;
  }

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (update != nullptr) {
    ++update->sources;
    if (update->skip_same) {
      Result<bool> same = SameFileBytes(*abs_src, *abs_dst);
      if (same.ok() && *same) {
        SameOutcome(auditlog, *abs_src, dst, update, size).report();
        return nullptr;
      }
    }
    if (update->dry_run) {
      CountedLines(AuditLines(auditlog, *abs_src, dst), update, size)(nullptr);
      return nullptr;
    }
  }
  auto out = OpenDestination(dst, in.get(), src);
  if (!out) return out.error();
  Error err = CopyInto(in.get(), *abs_src, out->get());
  CountedLines(AuditLines(auditlog, *abs_src, dst), update, size)(err);
  return err;
}

// ---- local to storage ----

Error Helpers::Local2vuroCopy(storage::Client* client, const std::string& srcpath,
                              const std::string& srcname, const std::string& dstbucket,
                              const std::string& dstkey, bool recursive, const FilterFunc& filter,
                              Logger* auditlog, const TransferOptions& transfer, Logger* console,
                              CopyUpdate* update) {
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
                      console, update);
  }

  const std::string key =
      DestinationName(dstkey, abs_file, srcname.empty() ? BaseName(abs_file) : srcname);
  if (update != nullptr) ++update->sources;
  return RunSteps(client, transfer, [&](Pipeline* pipeline) {
    return AddAuditedUpload(pipeline, client, abs_file, dstbucket, key, auditlog, transfer, in,
                            update, static_cast<uint64_t>(st.st_size), std::nullopt,
                            /*head_destination=*/true);
  });
}

// ---- storage to local ----

Error Helpers::Vuro2localCopy(storage::Client* client, const std::string& srcbucket,
                              const std::string& srckey, const std::string& dstpath,
                              const std::string& dstname, const FilterFunc& filter,
                              Logger* auditlog, const TransferOptions& transfer,
                              CopyUpdate* update) {
  auto root = AbsPath(dstpath);
  if (!root) return root.error();
  if (!srckey.empty()) {
    if (update == nullptr) {
      return RunSteps(client, transfer, [&](Pipeline* pipeline) {
        return AddAuditedDownload(pipeline, client, srcbucket, srckey, *root, dstname, auditlog,
                                  transfer);
      });
    }
    // The object's size and ETag, for the count and the proof.
    storage::HeadObjectInput head;
    head.Bucket = srcbucket;
    head.Key = srckey;
    auto looked = client->HeadObject(head);
    if (!looked) return looked.error();
    const uint64_t size = static_cast<uint64_t>(looked->ContentLength.value_or(0));
    const std::string uri = VuroUri(srcbucket, srckey);
    const std::string target = PathBelow(*root, dstname);
    ++update->sources;
    const MovedLines lines = CountedLines(AuditLines(auditlog, uri, target), update, size);
    SameCheck check;
    if (update->skip_same)
      check = FileHoldsObject(client, target, {srcbucket, srckey}, size, looked->ETag.value_or(""));
    const StepWrap wrap =
        UpdateWrap(update, check, SameOutcome(auditlog, uri, target, update, size), lines);
    return RunSteps(client, transfer, [&](Pipeline* pipeline) {
      return AddDownload(pipeline, client, {srcbucket, srckey}, *root, dstname, size, transfer,
                         lines, {}, wrap);
    });
  }

  const bool dry = update != nullptr && update->dry_run;
  if (!dry) {
    if (Error err = MkdirAll(*root)) return err;
  }
  LocalNames names;
  return RunTreeSteps(client, transfer, [&](Pipeline* pipeline) {
    std::unique_ptr<DestinationCursor> dest;
    if (update != nullptr) dest = LocalDestination(*root, CollectUnmatched(update, "", filter));
    Error err =
        ForEachListedKey(client, pipeline, srcbucket, filter, auditlog,
                         [&](const std::string& key, const storage::ObjectEntry& object) -> Error {
                           Found found;
                           if (update != nullptr) {
                             ++update->sources;
                             if (!NamesItsFileAsItStands(key) && !IsFolderMarker(object)) {
                               if (update->unclean_key.empty()) update->unclean_key = key;
                             } else {
                               auto looked = FindIn(dest.get(), pipeline, key);
                               if (!looked) return looked.error();
                               found = *looked;
                             }
                           }
                           const MovedLines lines =
                               AuditLines(auditlog, VuroUri(srcbucket, key), PathBelow(*root, key));
                           if (IsFolderMarker(object)) {
                             if (dry)
                               return pipeline->AddDone({nullptr, [lines] { lines(nullptr); }});
                             return AddMarkedFolder(pipeline, *root, key, lines);
                           }
                           return AddTreeDownload(pipeline, client, srcbucket, key, *root, &names,
                                                  filter, auditlog, transfer, ListedSize(object),
                                                  update, object.ETag.value_or(""), found);
                         });
    if (!err && dest) {
      err = dest->Finish();
      if (err) pipeline->AddDone({err, nullptr});
    }
    return err;
  });
}

// ---- storage to storage ----

Error Helpers::Vuro2vuroCopy(storage::Client* client, const std::string& srcbucket,
                             const std::string& srckey, const std::string& dstbucket,
                             const std::string& dstkey, const FilterFunc& filter, Logger* auditlog,
                             const TransferOptions& transfer, CopyUpdate* update) {
  if (!srckey.empty()) {
    const std::string key = DestinationName(dstkey, srckey, srckey);
    std::optional<uint64_t> size;
    SameCheck check;
    if (update != nullptr) {
      storage::HeadObjectInput head;
      head.Bucket = srcbucket;
      head.Key = srckey;
      auto looked = client->HeadObject(head);
      if (!looked) return looked.error();
      size = static_cast<uint64_t>(looked->ContentLength.value_or(0));
      ++update->sources;
      if (update->skip_same)
        check = ObjectsHoldTheSame(client, {srcbucket, srckey}, {dstbucket, key});
    }
    return RunSteps(client, transfer, [&](Pipeline* pipeline) {
      return AddAuditedCopy(pipeline, client, srcbucket, srckey, dstbucket, key, auditlog, transfer,
                            size, update, check);
    });
  }
  if (!dstkey.empty() && dstkey.back() != '/')
    return NewError(defaultCliScheme + srcbucket + " is a bucket and " +
                    VuroUri(dstbucket, dstkey) + " is an object (not copied).");
  // Listed keys keep their whole name below the folder key; a listed folder
  // marker ("photos/") is copied as itself, not into itself.
  return RunTreeSteps(client, transfer, [&](Pipeline* pipeline) {
    std::unique_ptr<DestinationCursor> dest;
    if (update != nullptr)
      dest = BucketDestination(client, pipeline, dstbucket, dstkey + filter.Prefix(), transfer.jobs,
                               CollectUnmatched(update, dstkey, filter));
    Error err = ForEachListedKey(
        client, pipeline, srcbucket, filter, auditlog,
        [&](const std::string& key, const storage::ObjectEntry& object) -> Error {
          const std::optional<uint64_t> size = ListedSize(object);
          if (update == nullptr)
            return AddAuditedCopy(pipeline, client, srcbucket, key, dstbucket, dstkey + key,
                                  auditlog, transfer, size);
          ++update->sources;
          auto found = FindIn(dest.get(), pipeline, dstkey + key);
          if (!found) return found.error();
          if (update->skip_same && *found &&
              SameObject(size, object.ETag.value_or(""), (*found)->size, (*found)->etag))
            return pipeline->AddDone(SameOutcome(auditlog, VuroUri(srcbucket, key),
                                                 VuroUri(dstbucket, dstkey + key), update,
                                                 size.value_or(0)));
          return AddAuditedCopy(pipeline, client, srcbucket, key, dstbucket, dstkey + key, auditlog,
                                transfer, size, update);
        });
    if (!err && dest) {
      err = dest->Finish();
      if (err) pipeline->AddDone({err, nullptr});
    }
    return err;
  });
}

}  // namespace rerizad
