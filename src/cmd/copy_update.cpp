/*
 * Skips, simulates and counts the copies of a run, then deletes the destination entries that the
 * source lacks. During the run, UpdateWrap and CountedLines decorate the copy steps and their log
 * lines, while CollectUnmatched fills `removals` with the names left over. RemoveUnmatched reads
 * that list, so it has to come after the run. The closures share one CopyUpdate through a raw
 * pointer: it must outlive them, and because its counters are plain integers, the closures must
 * not run at the same time.
 */
#include "cmd/copy_update.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "log/logger.h"
#include "transfer/batch_delete.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

namespace {

std::string Counted(uint64_t n, const char* what, uint64_t bytes) {
  return std::to_string(n) + " " + what + " (" + std::to_string(bytes) + " bytes)";
}

void AuditRemoval(Logger* auditlog, const std::string& shown, const Error& err) {
  if (err)
    auditlog->Error("remove(" + shown + "): " + ErrorText(err));
  else
    auditlog->Info("remove(" + shown + "): OK!");
}

// Removes `path` and then each folder above it, up to `root` (not itself),
// that this left empty.
Error RemoveLocal(const std::string& root, const std::string& path) {
  // A file that is already gone also fails here, and the caller counts it as not removed.
  if (::unlink(path.c_str()) != 0) return NewSystemError("remove", path, errno);
  // With root "/a" and path "/a/b/c/f" this tries "/a/b/c", then "/a/b", and stops at "/a" because
  // that is no longer than the root.
  for (std::string dir = path.substr(0, path.rfind('/'));
       dir.size() > root.size() && IsInside(root, dir); dir = dir.substr(0, dir.rfind('/'))) {
    // rmdir refuses a folder that still has entries, so a failure is the normal end of the climb
    // and is not reported.
    if (::rmdir(dir.c_str()) != 0) break;
  }
  return nullptr;
}

Error RemoveLocalNames(CopyUpdate* update, const std::string& root, Logger* auditlog) {
  uint64_t failed = 0;
  // The callback returns nullptr even when a removal fails, so one stubborn file does not end the
  // loop; such failures are counted in `failed` and logged.
  Error read = update->removals.ForEach([&](const std::string& name, uint64_t size) -> Error {
    const std::string path = CleanPath(root + "/" + name);
    // A dry run takes the success path without touching the file, so it logs and counts what a
    // real run would attempt.
    Error err = update->dry_run ? nullptr : RemoveLocal(root, path);
    AuditRemoval(auditlog, path, err);
    if (err) {
      ++failed;
    } else {
      ++update->removed;
      update->removed_bytes += size;
    }
    return nullptr;
  });
  if (read) return read;
  if (failed == 0) return nullptr;
  return NewError(std::to_string(failed) + (failed == 1 ? " file" : " files") +
                  " could not be removed");
}

Error RemoveKeys(storage::Client* client, CopyUpdate* update, const std::string& bucket,
                 Logger* auditlog, const TransferOptions& transfer) {
  auto shown = [&bucket](const std::string& key) {
    return std::string(defaultCliScheme) + bucket + "/" + key;
  };
  if (update->dry_run) {
    return update->removals.ForEach([&](const std::string& key, uint64_t size) -> Error {
      AuditRemoval(auditlog, shown(key), nullptr);
      ++update->removed;
      update->removed_bytes += size;
      return nullptr;
    });
  }
  Pipeline pipeline(client, transfer.jobs, /*stop_at_failure=*/false);
  const size_t per_delete = KeysPerDelete(transfer.jobs);
  uint64_t failed = 0;
  std::vector<std::string> keys;
  // Runs parallel to `keys`: the same index in both is the same object.
  auto sizes = std::make_shared<std::vector<uint64_t>>();
  auto flush = [&] {
    if (keys.empty()) return;
    // Each batch takes its keys and sizes with it, and std::exchange leaves fresh containers for
    // the next one. The sizes vector is replaced, not cleared, because the callback still holds
    // the old one. The callback refers to locals such as `failed` and `shown`, so it must have run
    // before this function returns.
    AddBatchRemoval(
        &pipeline, client, bucket, std::exchange(keys, {}),
        [&, sizes = std::exchange(sizes, std::make_shared<std::vector<uint64_t>>())](
            const std::vector<KeyRemoval>& removals, const std::vector<std::string>& unasked) {
          for (size_t i = 0; i < removals.size(); ++i) {
            const KeyRemoval& r = removals[i];
            AuditRemoval(auditlog, shown(r.key), r.err);
            if (r.err) {
              ++failed;
            } else {
              ++update->removed;
              // The size is found by position, which relies on the removals coming in the order
              // the keys were sent; an index past the end adds 0 bytes.
              update->removed_bytes += i < sizes->size() ? (*sizes)[i] : 0;
            }
          }
          // A key that was not sent counts as a failure, so the whole removal ends in an error
          // even if the sent keys all went.
          for (const std::string& key : unasked) {
            ++failed;
            auditlog->Error("remove(" + shown(key) + "): the reply names a key that was not sent");
          }
        });
  };
  Error read = update->removals.ForEach([&](const std::string& key, uint64_t size) -> Error {
    keys.push_back(key);
    sizes->push_back(size);
    // With `per_delete` at 3 and 7 keys, two batches leave from here and the flush after the loop
    // sends the last key.
    if (keys.size() == per_delete) flush();
    return nullptr;
  });
  // Sends the partly filled last batch, also when reading the list failed midway. `failed` is
  // looked at after Finish, since the batch callbacks change it.
  flush();
  pipeline.Finish();
  if (read) return read;
  if (failed == 0) return nullptr;
  return NewError(std::to_string(failed) + (failed == 1 ? " object" : " objects") +
                  " could not be removed");
}

}  // namespace

std::string CopyUpdate::Summary() const {
  return "copy: " + Counted(copied, "copied", copied_bytes) + ", " +
         Counted(skipped, "skipped as the same", skipped_bytes) + ", " +
         Counted(removed, "removed", removed_bytes);
}

MovedLines CountedLines(MovedLines lines, CopyUpdate* update, uint64_t bytes) {
  if (update == nullptr) return lines;
  return [lines = std::move(lines), update, bytes](const Error& err) {
    // The line is logged for a failure too, but the counters grow just for a copy that went
    // through.
    lines(err);
    if (err) return;
    ++update->copied;
    update->copied_bytes += bytes;
  };
}

Pipeline::Outcome SameOutcome(Logger* auditlog, const std::string& src, const std::string& dst,
                              CopyUpdate* update, uint64_t bytes) {
  // Captures copies of the strings, and counts when the outcome's line is run, not when the
  // outcome is built.
  return {nullptr, [=] {
            auditlog->Info("copy(" + src + ", " + dst + "): the same (skipped)");
            ++update->skipped;
            update->skipped_bytes += bytes;
          }};
}

StepWrap UpdateWrap(CopyUpdate* update, SameCheck check, Pipeline::Outcome same, MovedLines lines) {
  if (update == nullptr) return nullptr;
  return [update, check = std::move(check), same = std::move(same),
          lines = std::move(lines)](Pipeline::Step step) -> Pipeline::Step {
    // The given step is dropped unrun and success is reported in its place, so lines made by
    // CountedLines add to `copied` in a dry run as well.
    if (update->dry_run)
      step = [lines](const Pipeline::StepDone& done) {
        done({nullptr, [lines] { lines(nullptr); }});
      };
    // Wrapped around the step after the dry-run swap, so a dry run still makes the check and can
    // report an entry as the same.
    if (check) return UnlessSame(check, same, std::move(step));
    return step;
  };
}

DestinationCursor::Unmatched CollectUnmatched(CopyUpdate* update, const std::string& root,
                                              const FilterFunc& filter) {
  if (update == nullptr || !update->remove) return nullptr;
  // The filter is held by reference and must outlive the returned function.
  return [update, root, &filter](const DestinationEntry& entry) {
    // With root "site/", the name "site/a.css" goes on as "a.css", while "other/a.css" is left
    // alone.
    if (entry.folder || entry.name.compare(0, root.size(), root) != 0) return;
    const std::string rel = entry.name.substr(root.size());
    // An empty rest is the root's own marker object. A name the filter skips stays at the
    // destination, as it took no part in the copy.
    if (rel.empty() || filter.IsFiltered(rel)) return;
    update->removals.Add(entry.name, entry.size);
  };
}

Result<std::optional<DestinationEntry>> FindIn(DestinationCursor* dest, Pipeline* pipeline,
                                               const std::string& name) {
  // Without a cursor there is nothing to match against, which is a success holding no entry.
  if (dest == nullptr) return std::optional<DestinationEntry>();
  auto found = dest->Find(name);
  if (!found) pipeline->AddDone({found.error(), nullptr});
  return found;
}

Error RemoveUnmatched(storage::Client* client, CopyUpdate* update, const std::string& bucket,
                      const std::string& root, const std::string& source, Logger* auditlog,
                      const TransferOptions& transfer) {
  // All refusals come before the first removal, so a run that is refused leaves the destination as
  // it was.
  if (update->sources == 0)
    return NewError("copy --delete: the source " + source +
                    " has no entry to copy: nothing removed (an empty source would remove the "
                    "whole destination)");
  if (!update->unclean_key.empty())
    return NewError("copy --delete: the key \"" + EscapeControls(update->unclean_key) +
                    "\" of the source does not name its local file as it stands: nothing removed");
  // CollectUnmatched looks at no result when it adds a name, so trouble in filling the list is
  // noticed here.
  if (Error err = update->removals.Failure())
    return NewError("copy --delete: nothing removed: " + ErrorText(err));
  if (bucket.empty()) return RemoveLocalNames(update, root, auditlog);
  return RemoveKeys(client, update, bucket, auditlog, transfer);
}

}  // namespace rerizad
