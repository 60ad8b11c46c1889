/*
 * Turns command arguments into buckets, keys and checked transfer settings, and asks the service
 * or the local file system what exists. A URI goes through ParseUri into a BucketKey, which
 * CheckExistVuroUri can then test with one HEAD request. The yes-or-no lookups fold a reply into a
 * bool, while the other functions hand errors back to the caller. State shared between calls is
 * the media type table, built once on first use, and the global `vuroconfig`, which is read for
 * region names.
 */
#include "cmd/helpers.h"

#include "cli/cli.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "cmd/config.h"
#include "cmd/errors.h"
#include "cmd/uri.h"
#include "storage/storage_error.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

const char* const defaultCliScheme = "vuro://";

namespace {

bool HasScheme(const std::string& text) { return text.rfind(defaultCliScheme, 0) == 0; }

// Media types by extension: a built-in table, extended and overridden by
// the system's mime.types files on first use.
class MimeTable {
 public:
  static const MimeTable& Get() {
    // Built on the first call, which C++ makes thread-safe, and constant afterwards, so lookups
    // need no lock. Later edits to the mime.types files are not seen by a running process.
    static const MimeTable table;
    return table;
  }

  // The type for ".ext": exact match first, then the lower-case extension.
  const std::string* Find(const std::string& ext) const {
    // ".JPG" normally misses here and is found as ".jpg" below. The returned pointer leads into
    // the table and stays valid as long as the table does.
    auto it = exact_.find(ext);
    if (it != exact_.end()) return &it->second;
    std::string lower = ext;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    it = lower_.find(lower);
    return it != lower_.end() ? &it->second : nullptr;
  }

 private:
  MimeTable() {
    const std::pair<const char*, const char*> builtin[] = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpg", "image/jpeg"},
        {".js", "application/x-javascript"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // The order sets the priority: Set overwrites, so a file's entry replaces a built-in one, and
    // a later file replaces an earlier one.
    for (const auto& [ext, type] : builtin) Set(ext, type);
    for (const char* file :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"})
      Load(file);
  }

  void Set(const std::string& ext, const std::string& type) {
    // The exact spelling is kept beside the lower-case one, so two extensions that differ in case
    // can have different types; for the lower-case map the last one set wins.
    exact_[ext] = type;
    std::string lower = ext;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower_[lower] = type;
  }

  void Load(const char* path) {
    // A file that cannot be opened makes the first getline fail, so it adds nothing and raises no
    // error.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string type;
      std::string ext;
      // Each line is a type followed by its extensions without dots: "text/plain txt log # note"
      // sets ".txt" and ".log". Blank lines and lines starting with "#" are passed over.
      if (!(fields >> type) || type[0] == '#') continue;
      while (fields >> ext) {
        if (ext[0] == '#') break;
        Set("." + ext, type);
      }
    }
  }

  std::map<std::string, std::string> exact_;
  std::map<std::string, std::string> lower_;
};

}  // namespace

Error Helpers::EnsureS3Credentions(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return nullptr;
  // These two codes mean that the path does not exist and lead to the help text; others, such as a
  // denied permission, are reported as they are.
  if (errno != ENOENT && errno != ENOTDIR) return NewSystemError("stat", path, errno);
  return NewError("Please ensure that you've configured s3 credentials in " + path +
                  "!\nThe credentials config might look like:\n\n"
                  "[default]\naws_access_key_id = <TORVA-ACCESS-KEY>\n"
                  "aws_secret_access_key = <TORVA-SECRET-KEY>");
}

std::vector<std::string> Helpers::AvailableRegions() {
  std::vector<std::string> names;
  for (const RegionData& region : vuroconfig.Regions)
    if (region.Name) names.push_back(*region.Name);
  return names;
}

Result<BucketKey> Helpers::ParseVuroUri(const std::string& text) {
  auto uri = ParseUri(text);
  if (!uri) return uri.error();
  BucketKey out{uri->host, uri->path};
  // Just one slash goes: a path of "//x" gives the key "/x", since a key may itself begin with a
  // slash.
  if (!out.key.empty() && out.key[0] == '/') out.key.erase(0, 1);
  return out;
}

Error Helpers::ParseAndCheckExistVuroUri(storage::Client* client, const std::string& text,
                                         BucketKey* out) {
  auto parsed = ParseVuroUri(text);
  // `out` is emptied on a parse error, so the caller cannot mistake old contents for the result.
  if (!parsed) {
    *out = BucketKey{};
    return parsed.error();
  }
  *out = *parsed;
  return CheckExistVuroUri(client, *out);
}

std::string Helpers::ShownUri(const std::string& bucket) {
  return defaultCliScheme + EscapeControls(bucket);
}

std::string Helpers::ShownUri(const std::string& bucket, const std::string& key) {
  return ShownUri(bucket) + "/" + EscapeControls(key);
}

Error Helpers::CheckExistVuroUri(storage::Client* client, const BucketKey& at) {
  // An empty key means that the bucket itself is asked about.
  if (at.key.empty()) return IsBucketExist(client, at.bucket) ? nullptr : ErrMissingBucket;
  return IsObjectExist(client, at.bucket, at.key) ? nullptr : ErrMissingObject;
}

Result<std::string> Helpers::ResolveBucket(const std::string& text) {
  std::string trimmed = Trim(text);
  // Text without the scheme is returned whole, so "a/b" stays "a/b" and is not split into bucket
  // and key.
  if (!HasScheme(trimmed)) return trimmed;
  auto uri = ParseUri(trimmed);
  if (!uri) return uri.error();
  return uri->host;
}

Result<BucketKey> Helpers::ResolveObjectWithBucket(const std::string& text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return BucketKey{};
  if (HasScheme(trimmed)) return ParseVuroUri(trimmed);
  std::string key = CleanPath(trimmed);
  if (!key.empty() && key[0] == '.') key.erase(0, 1);
  return BucketKey{"", key};
}

bool Helpers::IsBucketExist(storage::Client* client, const std::string& bucket) {
  storage::HeadBucketInput input;
  input.Bucket = bucket;
  auto reply = client->HeadBucket(input);
  // Any error other than "NotFound", such as a refused access, counts as existing; true therefore
  // means "not known to be missing".
  return reply.ok() || storage::ErrorCode(reply.error()) != "NotFound";
}

bool Helpers::IsObjectExist(storage::Client* client, const std::string& bucket,
                            const std::string& key) {
  storage::HeadObjectInput input;
  input.Bucket = bucket;
  input.Key = key;
  auto reply = client->HeadObject(input);
  // The same rule as for buckets: just "NotFound" makes the object missing.
  return reply.ok() || storage::ErrorCode(reply.error()) != "NotFound";
}

Result<std::string> Helpers::ResolveRegionOfBucket(storage::Client* client,
                                                   const std::string& bucket) {
  storage::HeadBucketInput input;
  input.Bucket = bucket;
  Result<storage::ReplyMeta> meta = HeadBucketReply(client, input);
  if (!meta) return meta.error();
  // The region comes from a reply header, so the lookup costs one HEAD request.
  return meta->headers.Get("X-Amz-Region");
}

Result<storage::ReplyMeta> Helpers::HeadBucketReply(storage::Client* client,
                                                    const storage::HeadBucketInput& input) {
  storage::ReplyMeta meta;
  storage::CallOptions options;
  // The call writes the reply's headers through this pointer, so `meta` has to live until
  // HeadBucket returns.
  options.reply = &meta;
  auto reply = client->HeadBucket(input, options);
  if (!reply) return reply.error();
  return meta;
}

bool Helpers::IsLocalPathExist(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
  // that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

std::string Helpers::GuessMIMETypeByKeyWithDefault(const std::string& key,
                                                   const std::string& given) {
  // A type given by the caller wins without a look at the key.
  if (!given.empty()) return given;
  size_t slash = key.rfind('/');
  // Looks at the last path element alone, so the dot in "v1.2/readme" is not taken for an
  // extension.
  std::string last = slash == std::string::npos ? key : key.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  // The extension starts at the last dot: "a.tar.gz" is looked up as ".gz".
  const std::string* type = MimeTable::Get().Find(last.substr(dot));
  if (type == nullptr) return "application/octet-stream";
  // Drops parameters: "text/css; charset=utf-8" becomes "text/css". Without a ";" find gives npos
  // and the whole type is kept.
  return type->substr(0, type->find(';'));
}

Result<int64_t> Helpers::ReadNumberFlag(const cli::Context& ctx, const std::string& name,
                                        int64_t min, int64_t max, int64_t absent,
                                        const std::string& unit) {
  // `absent` is returned without a range check, so it may lie outside [min, max].
  if (!ctx.Has(name)) return absent;
  const int64_t value = ctx.Int(name);
  if (value >= min && value <= max) return value;
  std::string message = "invalid value \"" + std::to_string(value) + "\" for flag -" + name +
                        ": from " + std::to_string(min) + " to " + std::to_string(max);
  if (!unit.empty()) message += " (" + unit + ")";
  return NewError(message);
}

namespace {

// The number of jobs that the variable kJobsVariable gives: `absent` when it
// is unset or empty, else its decimal value within [1, kMaxJobs].
Result<int64_t> ReadJobsVariable(const std::function<const char*(const char*)>& getenv,
                                 int64_t absent) {
  // An empty `getenv` function is treated like an unset variable.
  const char* const raw = getenv ? getenv(Helpers::kJobsVariable) : nullptr;
  const std::string_view text = raw == nullptr ? std::string_view() : std::string_view(raw);
  if (text.empty()) return absent;
  int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be used up, so "4x" fails, as does " 4", because from_chars skips no
  // spaces. "-3" parses but falls below the range, and a number too large for int64_t sets `ec`.
  if (ec == std::errc() && stop == end && value >= 1 && value <= kMaxJobs) return value;
  return NewError("invalid value \"" + std::string(text) + "\" for " + Helpers::kJobsVariable +
                  ": from 1 to " + std::to_string(kMaxJobs));
}

}  // namespace

Error Helpers::ReadTransferFlags(const cli::Context& ctx, TransferOptions* out) {
  return ReadTransferFlags(ctx, out, [](const char* name) { return std::getenv(name); });
}

Error Helpers::ReadTransferFlags(const cli::Context& ctx, TransferOptions* out,
                                 const std::function<const char*(const char*)>& getenv) {
  // The flag wins: the variable is not looked at when it is given.
  Result<int64_t> jobs = ctx.Has("jobs") ? ReadNumberFlag(ctx, "jobs", 1, kMaxJobs, 1)
                                         : ReadJobsVariable(getenv, 1);
  if (!jobs.ok()) return jobs.error();
  // The default comes from `out`, so the caller must have set `part_size` beforehand. The division
  // drops any part of a MiB: 8.5 MiB would be written back as 8 MiB.
  const int64_t default_mib = static_cast<int64_t>(out->part_size / kMiB);
  const Result<int64_t> part_mib =
      ReadNumberFlag(ctx, "part-size", static_cast<int64_t>(kMinPartSize / kMiB),
                     static_cast<int64_t>(kMaxPartSize / kMiB), default_mib, "MiB");
  if (!part_mib.ok()) return part_mib.error();
  // Both fields are written after both values have passed, so an error leaves `out` unchanged.
  out->jobs = static_cast<int>(*jobs);
  out->part_size = static_cast<uint64_t>(*part_mib) * kMiB;
  return nullptr;
}

}  // namespace rerizad
