// The steps of the commands that move objects, one file, object or key
// each, added to a Pipeline: they open, make and send what a step takes
// and tell the progress line of it. The command names what moves and gives
// the lines each step logs in its place (its audit and console lines); the
// runs on their own (object put and get) wait for one step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/records.h"
#include "transfer/batch_delete.h"
#include "transfer/download.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "transfer/server_copy.h"
#include "util/error.h"
#include "util/fd.h"

namespace rerizad {

// The lines a step logs in its place once what it moved has ended, `err`
// null on success. A step that fails before anything moved (a file that
// does not open, a request refused before its body began) logs none.
using MovedLines = std::function<void(const Error& err)>;

// What a step becomes before it is added: the step itself, or a step that
// first proves the destination already holds the source, or one that only
// tells what it would do. Null leaves the step as it is.
using StepWrap = std::function<Pipeline::Step(Pipeline::Step step)>;

// Whether the destination is proven to hold the source's bytes: calls
// `answer` once, on the loop's thread. Any failure to prove it is false.
using SameCheck = std::function<void(std::function<void(bool same)> answer)>;

// A step that runs `check` first: when it answers true, the step ends with
// `same` (its lines in its place) and `step` never starts.
Pipeline::Step UnlessSame(SameCheck check, Pipeline::Outcome same, Pipeline::Step step);

// Proves that the local file `path` holds the bytes of the object `object`:
// the same size, and the file's MD5 (or, for an ETag of parts, the MD5 of
// its parts' MD5s) is the ETag. `known` is what a listing said of the
// object, if anything; the object's metadata (its part size, its
// encryption) is asked for only for an ETag of parts of the same size, or
// when nothing is known. An object encrypted with KMS or a customer's key
// is never the same. Files from 256 KiB are hashed on the client's threads.
SameCheck FileHoldsObject(storage::Client* client, const std::string& path,
                          const ObjectName& object, std::optional<uint64_t> known_size,
                          const std::string& known_etag);

// Runs the steps that `add` puts into a pipeline of `options.jobs`, and
// gives the failure that ended the run: the first in the order added, else
// what `add` returned.
Error RunSteps(storage::Client* client, const TransferOptions& options,
               const std::function<Error(Pipeline*)>& add);

// RunSteps for a tree, whose steps `add` takes from a directory walk or a
// bucket listing: the progress line counts the objects found until `add`
// returns. That is when the walk or the listing's last page has been
// handled (a listing asks for its next page while the steps of the current
// one run, so no page before the last ends it), and every step found has
// started and added its size (Pipeline::Add starts a step before it
// returns).
Error RunTreeSteps(storage::Client* client, const TransferOptions& options,
                   const std::function<Error(Pipeline*)>& add);

// Uploads the regular file `path` (opened when the step starts, unless
// `opened` is given) to `target`.
Error AddFileUpload(Pipeline* pipeline, storage::Client* client, const std::string& path,
                    const storage::MultipartTarget& target, const TransferOptions& options,
                    const MovedLines& lines, const std::shared_ptr<UniqueFd>& opened = nullptr,
                    const StepWrap& wrap = nullptr);

// The local path that a download below `root` (cleaned, absolute) writes
// the name `name` to: `root` itself for an empty name.
std::string PathBelow(const std::string& root, const std::string& name);

// Another key of the source's bucket that writes the same local file
// (local_names.h), listed before it: when `key` exists (HeadObject), the
// download fails with `clash` and its lines, and writes nothing. An empty
// key for none.
struct DownloadTwin {
  std::string key;
  Error clash;
};

// Downloads `source` to PathBelow(root, name), with the folders above it
// made; the destination is opened when the step starts and committed at
// the end. A name whose path falls outside `root` is refused. `size` is the
// object's size when a listing gave it.
Error AddDownload(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                  const std::string& root, const std::string& name, std::optional<uint64_t> size,
                  const TransferOptions& options, const MovedLines& lines,
                  const DownloadTwin& twin = {}, const StepWrap& wrap = nullptr);

// A zero-byte key ending in "/" (a web console's folder) stands for a
// folder: true for such a listed entry.
bool IsFolderMarker(const storage::ObjectEntry& entry);

// The object's size, when its listing entry gives one.
std::optional<uint64_t> ListedSize(const storage::ObjectEntry& entry);

// Makes the folder that the folder-marker key `key` stands for below
// `root`, with its parents, at once; a key whose folder falls outside
// `root` is refused. The outcome takes its place in the order.
Error AddMarkedFolder(Pipeline* pipeline, const std::string& root, const std::string& key,
                      const MovedLines& lines);

// Copies `source` to `target` on the service's side (server_copy.h);
// `size` is the source's size when its listing gave it.
Error AddServerCopy(Pipeline* pipeline, storage::Client* client, const ObjectName& source,
                    std::optional<uint64_t> size, const ObjectName& target,
                    const TransferOptions& options, const MovedLines& lines,
                    const StepWrap& wrap = nullptr);

// The lines of one removal, from its reply.
using RemovalLines = std::function<void(const Result<storage::DeleteObjectOutput>& reply)>;

// Removes `object` with DeleteObject; a failed reply fails the step.
Error AddRemoval(Pipeline* pipeline, storage::Client* client, const ObjectName& object,
                 const RemovalLines& lines);

// The lines of a removal of many keys: what became of each key, in the
// order given, and the keys the replies named that were not sent.
using BatchRemovalLines = std::function<void(const std::vector<KeyRemoval>& removals,
                                             const std::vector<std::string>& unasked)>;

// Removes `keys` of `bucket` with DeleteObjects requests (batch_delete.h).
// The step itself never fails: the keys that were not removed are told in
// its lines.
Error AddBatchRemoval(Pipeline* pipeline, storage::Client* client, const std::string& bucket,
                      std::vector<std::string> keys, const BatchRemovalLines& lines);

// What an upload on its own reads: the open `file` of `size` bytes; else,
// with `stream`, standard input up to its end; else `text`. `name` names the
// file or stream in errors.
struct UploadSource {
  std::shared_ptr<UniqueFd> file;
  uint64_t size = 0;
  bool stream = false;
  std::string text;
  std::string name;
};

// Uploads `source` to `target` with `options.jobs` requests in flight and
// waits for the end; the progress line counts it as one object.
Result<storage::PutObjectOutput> UploadOne(storage::Client* client, const UploadSource& source,
                                           const storage::MultipartTarget& target,
                                           const TransferOptions& options);

// Downloads one object as `request` asks with `options.jobs` requests in
// flight and waits for the end; the progress line counts it as one object.
// The destination is not committed here.
DownloadEnd DownloadOne(storage::Client* client, const DownloadRequest& request,
                        const TransferOptions& options);

}  // namespace rerizad
