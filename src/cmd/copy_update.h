// What copy's --skip-same, --delete and --dry-run ask of a run, what the
// run found and did (counted as its lines are logged), and the removals
// that come after it. Without any of the three the copy engines never see
// one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/destination.h"
#include "transfer/options.h"
#include "transfer/pipeline.h"
#include "transfer/steps.h"
#include "util/error.h"
#include "util/spill_list.h"

namespace rerizad {

class Logger;
class FilterFunc;

namespace storage {
class Client;
}

struct CopyUpdate {
  bool skip_same = false;
  bool remove = false;  // --delete
  bool dry_run = false;

  // Source entries that passed the filter.
  uint64_t sources = 0;
  uint64_t copied = 0, copied_bytes = 0;
  uint64_t skipped = 0, skipped_bytes = 0;
  uint64_t removed = 0, removed_bytes = 0;
  // The first listed key whose local file is not named by the key itself
  // ("a//b", "./a"): the destination's names cannot be matched with it.
  std::string unclean_key;
  // The destination's names that no source entry matched and that the
  // filter passes: a bucket's whole keys, or paths below a local folder.
  SpillList removals;

  bool Any() const { return skip_same || remove || dry_run; }

  // "copy: N copied (B bytes), N skipped as the same (B bytes), N removed
  // (B bytes)".
  std::string Summary() const;
};

// `lines` that also count a copy of `bytes` bytes that went through.
MovedLines CountedLines(MovedLines lines, CopyUpdate* update, uint64_t bytes);

// The outcome of an entry proven the same: its audit line, and its count.
Pipeline::Outcome SameOutcome(Logger* auditlog, const std::string& src, const std::string& dst,
                              CopyUpdate* update, uint64_t bytes);

// What a copy step becomes under `update` (null: as it is): in a dry run
// a step that only logs `lines` as a success; with `check`, one that first
// proves the destination the same (ending with `same`).
StepWrap UpdateWrap(CopyUpdate* update, SameCheck check, Pipeline::Outcome same, MovedLines lines);

// The hand-over of the destination's unmatched entries to
// `update->removals`: `root` is what each name begins with that is not
// part of its name below the destination root (a bucket's folder key; ""
// for a local folder's paths). Folders are not removed themselves.
DestinationCursor::Unmatched CollectUnmatched(CopyUpdate* update, const std::string& root,
                                              const FilterFunc& filter);

// Whether `entry` of a tree's walk or listing at `name` is wanted for
// matching: the cursor's Find, with its failure put in the pipeline's order.
Result<std::optional<DestinationEntry>> FindIn(DestinationCursor* dest, Pipeline* pipeline,
                                               const std::string& name);

// After a run that moved everything, removes what update->removals holds:
// keys of `bucket` in DeleteObjects batches, or with an empty bucket, paths
// below the local folder `root` (then each folder those removals left
// empty). Each removal gets its audit line; a dry run only logs them.
// `source` names the source in the refusals: a source that gave no entry,
// or one whose keys cannot be matched, removes nothing.
Error RemoveUnmatched(storage::Client* client, CopyUpdate* update, const std::string& bucket,
                      const std::string& root, const std::string& source, Logger* auditlog,
                      const TransferOptions& transfer);

}  // namespace rerizad
