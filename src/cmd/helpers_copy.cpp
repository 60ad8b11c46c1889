// The four copy engines of the copy command: local to local, local to
// storage, storage to local and storage to storage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "log/logger.h"
#include "log/progress.h"
#include "storage/body.h"
#include "storage/client.h"
#include "transfer/download.h"
#include "transfer/listing_walk.h"
#include "transfer/pipeline.h"
#include "transfer/server_copy.h"
#include "transfer/upload.h"
#include "util/fd.h"
#include "util/output_file.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

namespace {

constexpr size_t kCopyChunk = size_t{64} * 1024;
constexpr int64_t kListPageKeys = 100;

// ---- small RAII handles ----

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// ---- paths ----

// The path joined behind the working directory when relative, then cleaned.
Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE) return NewSystemError("getwd", ".", errno);
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + path);
}

// `path` below the cleaned `base` (a walked path under a walk rooted at base),
// as a relative path; "" for the base itself.
std::string RelativeTo(const std::string& base, const std::string& path) {
  std::string clean_base = CleanPath(base);
  std::string clean_path = CleanPath(path);
  if (clean_path == clean_base) return "";
  if (clean_base == ".") return clean_path;
  if (clean_base == "/") return clean_path.substr(1);
  return clean_path.substr(clean_base.size() + 1);
}

// True when `path` (cleaned, absolute) is `root` itself or lies below it.
bool IsInside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// The last element of a cleaned path.
std::string BaseName(const std::string& path) {
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A text in double quotes, with quotes, backslashes and control bytes escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// ---- file-system operations ----

// Creates `path` and every missing parent with 0755; existing folders are fine.
Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NewSystemError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return NewSystemError("mkdir", path, e);
  }
  return nullptr;
}

Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return NewSystemError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Opens the destination `path` (util/output_file.h): links followed, pipes
// and devices written straight through, files replaced whole. The faults of
// opening it for writing are found here, before any byte moves. With a
// source open as `source_fd`, a destination that is that very file (through
// a link, say) is refused: rewriting it in place would read what is being
// written.
Result<std::unique_ptr<OutputFile>> OpenTarget(const std::string& path, int source_fd = -1,
                                               const std::string& source_name = "") {
  auto out = OutputFile::Open(path);
  if (!out) return out.error();
  struct stat st;
  if (source_fd >= 0 && ::fstat(source_fd, &st) == 0 && (*out)->IsSameFile(st))
    return NewError(source_name + " and " + path + " are identical (not copied).");
  return out;
}

// Moves every byte of `in` into `out` in fixed-size chunks, then commits it.
Error CopyInto(int in, const std::string& in_name, OutputFile* out) {
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewSystemError("read", in_name, errno);
    }
    if (n == 0) break;
    if (Error err = out->Write(buf.get(), static_cast<size_t>(n))) return err;
  }
  return out->Commit();
}

// ---- the directory walk ----

// One visit: the walked path, its status read without following links (null
// when it could not be read), and the fault of reading the status or listing.
// Returning SkipDir() from the visit of a folder leaves that folder out.
using WalkFunc =
    std::function<Error(const std::string& path, const struct stat* st, const Error& err)>;

const Error& SkipDir() {
  static const Error skip = NewError("skip this folder");
  return skip;
}

Error ReadDirNames(const std::string& dir, std::vector<std::string>* names) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return NewSystemError("open", dir, errno);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return NewSystemError("readdirent", dir, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(std::move(name));
  }
  std::sort(names->begin(), names->end());
  return nullptr;
}

Error WalkEntry(const std::string& path, const struct stat& st, const WalkFunc& visit) {
  if (Error err = visit(path, &st, nullptr)) return err == SkipDir() ? nullptr : err;
  if (!S_ISDIR(st.st_mode)) return nullptr;
  std::vector<std::string> names;
  if (Error err = ReadDirNames(path, &names)) return visit(path, &st, err);
  for (const std::string& name : names) {
    std::string child = JoinPath(path, name);
    struct stat child_st;
    if (::lstat(child.c_str(), &child_st) != 0) {
      if (Error err = visit(child, nullptr, NewSystemError("lstat", child, errno))) return err;
      continue;
    }
    if (Error err = WalkEntry(child, child_st, visit)) return err;
  }
  return nullptr;
}

// Walks the tree at `root`: the root first, then depth-first and pre-order,
// each folder's entries in byte order. A link given as the root is followed,
// so the walk starts at the folder it points to; links below it never are.
// The root is visited under its text as given; other entries under the root
// joined with their names and cleaned.
Error Walk(const std::string& root, const WalkFunc& visit) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return visit(root, nullptr, NewSystemError("stat", root, errno));
  return WalkEntry(root, st, visit);
}

// ---- audit lines ----

void AuditOK(Logger* auditlog, const std::string& src, const std::string& dst) {
  auditlog->Info("copy(" + src + ", " + dst + "): OK!");
}

void AuditFail(Logger* auditlog, const std::string& src, const std::string& dst,
               const std::string& what) {
  auditlog->Error("copy(" + src + ", " + dst + "): " + what);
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

// The folder above `path` (cleaned, absolute), with every missing parent.
Error MakeParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return nullptr;
  return MkdirAll(path.substr(0, slash));
}

// Copies one regular file of a tree to `target`, creating the folders above
// it that are missing (a folder the filter left out is made for what passes
// below it). Any failure, of the source or of the target, gets its Error
// audit line.
Error CopyTreeFile(const std::string& src, const std::string& target, Logger* auditlog) {
  Error err = [&]() -> Error {
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return NewSystemError("open", src, errno);
    if (Error made = MakeParent(target)) return made;
    auto out = OpenTarget(target);
    if (!out) return out.error();
    return CopyInto(in.get(), src, out->get());
  }();
  if (err) {
    AuditFail(auditlog, src, target, ErrorText(err));
    return err;
  }
  AuditOK(auditlog, src, target);
  return nullptr;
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
        {NewError("ListObjects(vuro://" + bucket + "): " + ErrorText(err)), nullptr});
  };
  return WalkListing(client, pipeline, first, visitor);
}

// ---- storage to local ----

// Adds the download of one object to `root`/`dstname` (or `root` itself for
// an empty name). A key whose target falls outside `root` is refused.
Error AddDownload(Pipeline* pipeline, storage::Client* client, const std::string& srcbucket,
                  const std::string& srckey, const std::string& root, const std::string& dstname,
                  Logger* auditlog, const TransferOptions& options,
                  std::optional<uint64_t> size = std::nullopt) {
  return pipeline->Add([=](const Pipeline::StepDone& done) {
    const std::string target = dstname.empty() ? root : CleanPath(root + "/" + dstname);
    const std::string refused = "refusing key " + Quote(srckey) + ": its target is outside " + root;
    if (!IsInside(root, target)) return done({NewError(refused), nullptr});
    if (dstname.find('/') != std::string::npos) {
      std::string dir = CleanPath(dstname.substr(0, dstname.rfind('/')));
      std::string dir_path = CleanPath(root + "/" + dir);
      if (!IsInside(root, dir_path)) return done({NewError(refused), nullptr});
      if (Error err = MkdirAll(dir_path)) return done({err, nullptr});
    }
    auto opened = OpenTarget(target);
    if (!opened) return done({opened.error(), nullptr});
    std::shared_ptr<OutputFile> file = std::move(*opened);

    if (Progress* progress = CurrentProgress()) progress->AddTotal(size.value_or(0), 1);
    DownloadRequest request;
    request.bucket = srcbucket;
    request.key = srckey;
    request.file = file.get();
    request.size = size;
    const std::string source = "vuro://" + srcbucket + "/" + srckey;
    StartDownload(pipeline, client, request, options, [=](const DownloadEnd& end) {
      if (end.err) {
        // The request failed before its body began: no audit line. A
        // failure once the body was under way is a failed transfer.
        if (!end.body_started) return done({end.err, nullptr});
        Error err = end.err;
        return done({err, [=] { AuditFail(auditlog, source, target, ErrorText(err)); }});
      }
      if (Error err = file->Commit())
        return done({err, [=] { AuditFail(auditlog, source, target, ErrorText(err)); }});
      done({nullptr, [=] { AuditOK(auditlog, source, target); }});
    });
  });
}

// A zero-byte key ending in "/" (a web console's folder) stands for a
// folder: true for such a listed entry.
bool IsFolderMarker(const std::string& key, const storage::ObjectEntry& object) {
  return !key.empty() && key.back() == '/' && object.Size && *object.Size == 0;
}

// Makes the folder of a folder-marker key below `root`, with its parents.
Pipeline::Outcome MakeMarkedFolder(const std::string& srcbucket, const std::string& key,
                                   const std::string& root, Logger* auditlog) {
  const std::string folder = CleanPath(root + "/" + key);
  if (!IsInside(root, folder))
    return {NewError("refusing key " + Quote(key) + ": its target is outside " + root), nullptr};
  if (Error err = MkdirAll(folder)) return {err, nullptr};
  const std::string source = "vuro://" + srcbucket + "/" + key;
  return {nullptr, [=] { AuditOK(auditlog, source, folder); }};
}

// Adds the upload of the regular file `abs_file` to the key `key`.
Error AddUpload(Pipeline* pipeline, storage::Client* client, const std::string& abs_file,
                const std::string& dstbucket, const std::string& key, Logger* auditlog,
                const TransferOptions& options, const std::shared_ptr<UniqueFd>& opened = nullptr) {
  return pipeline->Add([=](const Pipeline::StepDone& done) {
    std::shared_ptr<UniqueFd> in = opened;
    if (!in) {
      in = std::make_shared<UniqueFd>(::open(abs_file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in->ok()) return done({NewSystemError("open", abs_file, errno), nullptr});
    }
    struct stat st;
    if (::fstat(in->get(), &st) != 0)
      return done({NewSystemError("stat", abs_file, errno), nullptr});
    if (Progress* progress = CurrentProgress())
      progress->AddTotal(static_cast<uint64_t>(st.st_size), 1);
    storage::MultipartTarget target;
    target.bucket = dstbucket;
    target.key = key;
    target.content_type = Helpers::GuessMIMETypeByKeyWithDefault(key, "");
    const std::string uri = "vuro://" + dstbucket + "/" + key;
    StartFileUpload(
        pipeline, client, in, abs_file, static_cast<uint64_t>(st.st_size), target, options,
        [=](const Result<storage::PutObjectOutput>& reply) {
          if (!reply) {
            const Error& err = reply.error();
            return done({err, [=] { AuditFail(auditlog, abs_file, uri, ErrorText(err)); }});
          }
          done({nullptr, [=] { AuditOK(auditlog, abs_file, uri); }});
        });
  });
}

// One server-side copy to the final key `key`; `size` is the source's
// size when its listing gave it.
Error AddServerCopy(Pipeline* pipeline, storage::Client* client, const std::string& srcbucket,
                    const std::string& srckey, const std::string& dstbucket, const std::string& key,
                    Logger* auditlog, const TransferOptions& options,
                    std::optional<uint64_t> size = std::nullopt) {
  return pipeline->Add([=](const Pipeline::StepDone& done) {
    const std::string source = "vuro://" + srcbucket + "/" + srckey;
    const std::string target = "vuro://" + dstbucket + "/" + key;
    StartServerCopy(
        pipeline, client, {srcbucket, srckey}, size, {dstbucket, key}, options,
        [=](const Error& err) {
          if (err) return done({err, [=] { AuditFail(auditlog, source, target, ErrorText(err)); }});
          done({nullptr, [=] { AuditOK(auditlog, source, target); }});
        });
  });
}

// Runs the steps that `add` puts into a pipeline of `options.jobs`, and
// gives the failure that ended the run, the first in the order added.
Error RunPipeline(storage::Client* client, const TransferOptions& options,
                  const std::function<Error(Pipeline*)>& add) {
  Pipeline pipeline(client, options.jobs);
  Error added = add(&pipeline);
  Error first = pipeline.Finish();
  return first ? first : added;
}

// RunPipeline for a tree, whose steps `add` takes from a directory walk or
// a bucket listing: the progress line counts the objects found until `add`
// returns. That is when the walk or the listing's last page has been handled
// (a listing asks for its next page while the steps of the current one run,
// so no page before the last ends it), and every step found has started and
// added its size (Pipeline::Add starts a step before it returns).
Error RunTreePipeline(storage::Client* client, const TransferOptions& options,
                      const std::function<Error(Pipeline*)>& add) {
  if (Progress* progress = CurrentProgress()) progress->BeginCounting();
  return RunPipeline(client, options, [&](Pipeline* pipeline) {
    Error added = add(pipeline);
    if (Progress* progress = CurrentProgress()) progress->TotalsKnown();
    return added;
  });
}

}  // namespace

std::string Helpers::KeyInFolder(const std::string& dstkey, const std::string& name) {
  if (dstkey.empty() || dstkey.back() != '/') return dstkey;
  const std::string last = LastElement(name);
  if (last.empty()) return dstkey;
  return dstkey + last + (name.back() == '/' ? "/" : "");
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
    // The destination may lie inside the source ("copy -r dir dir/out"): the
    // walk leaves it out, or it would copy its own output without end. It is
    // known by its identity, whatever path leads to it.
    struct stat dst_st;
    if (::stat(abs_dst->c_str(), &dst_st) != 0) return NewSystemError("stat", *abs_dst, errno);
    const std::string& dst_root = *abs_dst;
    return Walk(src,
                [&](const std::string& path, const struct stat* entry, const Error& err) -> Error {
                  if (err) return err;
                  if (S_ISDIR(entry->st_mode) && entry->st_dev == dst_st.st_dev &&
                      entry->st_ino == dst_st.st_ino)
                    return SkipDir();
                  if (path == src) return nullptr;
                  // The filter sees the name relative to the source root, as the upload
                  // engine's does. A folder it leaves out is still walked, and made
                  // later for whatever below it passes.
                  const std::string rel = RelativeTo(src, path);
                  if (filter.IsFiltered(rel)) return nullptr;
                  auto abs_path = AbsPath(path);
                  if (!abs_path) return abs_path.error();
                  auto target = AbsPath(JoinPath(dst_root, rel));
                  if (!target) return target.error();
                  if (S_ISDIR(entry->st_mode)) return MkdirAll(*target);
                  if (S_ISLNK(entry->st_mode)) {
                    auto text = ReadLink(*abs_path);
                    if (!text) return text.error();
                    if (Error made = MakeParent(*target)) return made;
                    if (::symlink(text->c_str(), target->c_str()) != 0)
                      return NewSystemError("symlink", *target, errno);
                    return nullptr;
                  }
                  if (!S_ISREG(entry->st_mode)) {
                    // Opening a pipe would wait for a writer; devices and sockets have
                    // no bytes of a file to copy.
                    WarnSkipped(console, *abs_path, entry->st_mode);
                    AuditFail(auditlog, *abs_path, *target, kSkippedSpecial);
                    return nullptr;
                  }
                  // A file that fails stops the walk, as in an upload.
                  return CopyTreeFile(*abs_path, *target, auditlog);
                });
  }

  auto out = OpenTarget(dst, in.get(), src);
  if (!out) return out.error();
  if (Error err = CopyInto(in.get(), *abs_src, out->get())) {
    AuditFail(auditlog, *abs_src, dst, ErrorText(err));
    return err;
  }
  AuditOK(auditlog, *abs_src, dst);
  return nullptr;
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
      return NewError(abs_file + " is a directory and vuro://" + dstbucket + "/" + dstkey +
                      " is an object (not copied).");
    in.reset();
    // Every file's key is its relative name, below the folder key if one is given.
    const std::string& root = *abs_root;
    return RunTreePipeline(client, transfer, [&](Pipeline* pipeline) {
      return Walk(
          abs_file,
          [&](const std::string& path, const struct stat* entry, const Error& err) -> Error {
            if (err) return pipeline->AddDone({err, nullptr});
            if (path == abs_file) return nullptr;
            std::string rel = path;
            if (rel.compare(0, root.size(), root) == 0) rel.erase(0, root.size());
            if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
            if (rel.empty() || filter.IsFiltered(rel)) return nullptr;
            if (S_ISDIR(entry->st_mode)) return nullptr;
            const mode_t mode = entry->st_mode;
            // Links are not followed and hold no bytes of their own to upload.
            if (S_ISLNK(mode))
              return pipeline->AddDone({nullptr, [=] { WarnSkipped(console, path, mode); }});
            const std::string file = CleanPath(root + "/" + rel);
            if (!S_ISREG(mode)) {
              const std::string uri = "vuro://" + dstbucket + "/" + dstkey + rel;
              return pipeline->AddDone({nullptr, [=] {
                                          WarnSkipped(console, path, mode);
                                          AuditFail(auditlog, path, uri, kSkippedSpecial);
                                        }});
            }
            return AddUpload(pipeline, client, file, dstbucket, dstkey + rel, auditlog, transfer);
          });
    });
  }

  std::string key = KeyInFolder(dstkey, abs_file);
  if (key.empty()) key = srcname;
  if (key.empty()) key = BaseName(abs_file);
  return RunPipeline(client, transfer, [&](Pipeline* pipeline) {
    return AddUpload(pipeline, client, abs_file, dstbucket, key, auditlog, transfer, in);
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
    return RunPipeline(client, transfer, [&](Pipeline* pipeline) {
      return AddDownload(pipeline, client, srcbucket, srckey, *root, dstname, auditlog, transfer);
    });
  }

  if (Error err = MkdirAll(*root)) return err;
  return RunTreePipeline(client, transfer, [&](Pipeline* pipeline) {
    return ForEachListedKey(
        client, pipeline, srcbucket, filter, auditlog,
        [&](const std::string& key, const storage::ObjectEntry& object) {
          if (IsFolderMarker(key, object))
            return pipeline->AddDone(MakeMarkedFolder(srcbucket, key, *root, auditlog));
          std::optional<uint64_t> size;
          if (object.Size && *object.Size >= 0) size = static_cast<uint64_t>(*object.Size);
          return AddDownload(pipeline, client, srcbucket, key, *root, key, auditlog, transfer,
                             size);
        });
  });
}

// ---- storage to storage ----

Error Helpers::Vuro2vuroCopy(storage::Client* client, const std::string& srcbucket,
                             const std::string& srckey, const std::string& dstbucket,
                             const std::string& dstkey, const FilterFunc& filter, Logger* auditlog,
                             const TransferOptions& transfer) {
  if (!srckey.empty()) {
    const std::string key = dstkey.empty() ? srckey : KeyInFolder(dstkey, srckey);
    return RunPipeline(client, transfer, [&](Pipeline* pipeline) {
      return AddServerCopy(pipeline, client, srcbucket, srckey, dstbucket, key, auditlog, transfer);
    });
  }
  if (!dstkey.empty() && dstkey.back() != '/')
    return NewError("vuro://" + srcbucket + " is a bucket and vuro://" + dstbucket + "/" + dstkey +
                    " is an object (not copied).");
  // Listed keys keep their whole name below the folder key; a listed folder
  // marker ("photos/") is copied as itself, not into itself.
  return RunTreePipeline(client, transfer, [&](Pipeline* pipeline) {
    return ForEachListedKey(client, pipeline, srcbucket, filter, auditlog,
                            [&](const std::string& key, const storage::ObjectEntry& object) {
                              std::optional<uint64_t> size;
                              if (object.Size && *object.Size >= 0)
                                size = static_cast<uint64_t>(*object.Size);
                              return AddServerCopy(pipeline, client, srcbucket, key, dstbucket,
                                                   dstkey + key, auditlog, transfer, size);
                            });
  });
}

}  // namespace rerizad
