// copy: checks and classifies the two arguments, opens the audit log, builds
// the name filter and hands the work to one of the four copy engines.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cmd/config.h"
#include "cmd/copy_update.h"
#include "cmd/errors.h"
#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "cmd/service.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

namespace {

bool IsVuroUri(const std::string& text) { return text.rfind(defaultCliScheme, 0) == 0; }

// A storage key ending in "/" names a folder.
bool IsFolderKey(const std::string& key) { return !key.empty() && key.back() == '/'; }

// The storage side of a summary line: bucket and key joined and cleaned.
// Names in console lines have their control characters escaped: one object
// is one line, and no name moves the cursor or recolours the terminal.
std::string VuroName(const BucketKey& at) {
  return std::string(defaultCliScheme) + EscapeControls(CleanPath(at.bucket + "/" + at.key));
}

// A pipe, socket or device as the source would block the copy (opening a
// pipe waits for a writer) or never end (/dev/zero): refused before anything
// is opened or sent. Links are followed, as the engines follow them.
Error CheckLocalSourceKind(const std::string& source) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return nullptr;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
  return NewError(source + " is not a regular file or directory (not copied).");
}

// One summary line for the engine's outcome; returns that outcome. An audit
// log that could not be written fails the run: a success becomes that
// failure, and a failed engine keeps its own error with the audit log's
// failure on a line of its own.
Error Report(Logger* logger, Logger* auditlog, const std::string& call, Error err) {
  if (const std::string lost = auditlog->WriteFailure(); !lost.empty()) {
    if (err)
      logger->Error(EscapeControls(lost));
    else
      err = NewError(EscapeControls(lost));
  }
  if (err)
    logger->Error(call + ": " + ErrorText(err));
  else
    logger->Info(call + ": OK!");
  return err;
}

// A storage argument that does not parse, or whose lookup failed.
Error UriFault(Logger* logger, const std::string& text, const Error& err) {
  logger->Error("Helpers.ParseAndCheckVuroUri(?, " + EscapeControls(text) + "): " + ErrorText(err));
  return err;
}

// The refusal of a destination that exists, without --force.
Error Duplicated(Logger* logger, const std::string& shown) {
  logger->Warn("The destination of " + shown + " has been existed!");
  return ErrDuplicatedCopyDestination;
}

// The source: a storage URI that parses and names what exists, or a local
// path that exists and is a regular file or a folder.
Error CheckSource(storage::Client* client, Logger* logger, const std::string& source,
                  bool source_is_vuro, BucketKey* src) {
  if (source_is_vuro) {
    if (Error err = Helpers::ParseAndCheckExistVuroUri(client, source, src))
      return UriFault(logger, source, err);
    return nullptr;
  }
  if (!Helpers::IsLocalPathExist(source)) return ErrMissingCopySource;
  if (Error err = CheckLocalSourceKind(source)) {
    logger->Error(EscapeControls(ErrorText(err)));
    return err;
  }
  return nullptr;
}

// A copy's two arguments, checked and classified. A single file or object
// goes into a destination folder under its own name; a tree or a bucket
// goes below a folder key.
struct CopyPlan {
  std::string source;
  bool source_is_vuro = false;
  bool destination_is_vuro = false;
  BucketKey src;
  bool single_source = false;
  std::string source_name;  // the source's key, or its cleaned path
  // The storage destination as the engine receives it, and the final name
  // of a single file or object there, which the existence check and the
  // summary line use.
  BucketKey dst;
  BucketKey dst_final;
  std::string local_destination;  // a local destination, as the engine receives it
};

// The storage destination of `plan`; one that exists is refused without
// `force`.
Error PlaceInStorage(storage::Client* client, Logger* logger, const std::string& destination,
                     bool force, CopyPlan* plan) {
  auto parsed = Helpers::ParseVuroUri(destination);
  if (!parsed) return UriFault(logger, destination, parsed.error());
  plan->dst = *parsed;
  plan->dst_final = *parsed;
  if (IsFolderKey(parsed->key)) {
    if (!plan->single_source) return nullptr;
    plan->dst_final.key = Helpers::DestinationName(plan->dst.key, plan->source_name);
    if (!force && Helpers::IsObjectExist(client, plan->dst.bucket, plan->dst_final.key))
      return Duplicated(logger, Helpers::ShownUri(plan->dst.bucket, plan->dst_final.key));
    return nullptr;
  }
  // Only a lookup that finds the object stops the copy; a missing bucket is
  // left to the engine.
  Error err = Helpers::CheckExistVuroUri(client, plan->dst);
  if (!err && !force && !plan->dst.key.empty())
    return Duplicated(logger, Helpers::ShownUri(plan->dst.bucket, plan->dst.key));
  return nullptr;
}

// The local destination of `plan`: a single source into a folder goes under
// its own name there. One that exists is refused without `force`.
Error PlaceLocally(Logger* logger, const std::string& destination, bool force, CopyPlan* plan) {
  plan->local_destination = destination;
  const std::string name = LastElement(plan->source_name);
  if (plan->single_source && !name.empty() && IsFolder(destination)) {
    const std::string folder = destination.back() == '/' ? destination : destination + "/";
    plan->local_destination = Helpers::DestinationName(folder, name);
  }
  if (!force && Helpers::IsLocalPathExist(plan->local_destination))
    return Duplicated(logger, EscapeControls(plan->local_destination));
  return nullptr;
}

// The name filter of the --prefix, --include and --exclude flags.
Result<std::unique_ptr<Filter>> ReadNameFilter(cli::Context& ctx, Logger* logger) {
  auto filter = NewFilterWithPrefix(ctx.String("prefix"), ctx.StringList("include"),
                                    ctx.StringList("exclude"));
  if (filter) return filter;
  if (const PatternError* bad = AsPatternError(filter.error()))
    logger->Error("NewFilterWithPrefix(" + bad->pattern() +
                  "): invalid regular expression: " + bad->reason());
  else
    logger->Error("NewFilterWithPrefix: " + ErrorText(filter.error()));
  return filter.error();
}

// The engine's call as its summary line names it.
std::string EngineCall(const CopyPlan& plan, bool recursive) {
  const std::string& local = plan.local_destination;
  if (plan.source_is_vuro && plan.destination_is_vuro)
    return "Helpers.Vuro2vuroCopy(" + VuroName(plan.src) + ", " + VuroName(plan.dst_final) + ")";
  if (plan.source_is_vuro)
    return "Helpers.Vuro2localCopy(" + VuroName(plan.src) + ", " + EscapeControls(local) + ")";
  if (plan.destination_is_vuro)
    return "Helpers.Local2vuroCopy(" + EscapeControls(plan.source) + ", " +
           VuroName(plan.dst_final) + ")";
  return "Helpers.LocalCopy(" + EscapeControls(plan.source) + ", " + EscapeControls(local) + ", " +
         (recursive ? "true" : "false") + ", ?)";
}

// Hands the copy to its engine and gives its outcome.
Error RunEngine(storage::Client* client, Logger* logger, const CopyPlan& plan,
                const FilterFunc& names, Logger* auditlog, const TransferOptions& transfer,
                bool recursive, CopyUpdate* update) {
  const BucketKey& src = plan.src;
  const BucketKey& dst = plan.dst;
  const std::string& local = plan.local_destination;
  if (plan.source_is_vuro && plan.destination_is_vuro)
    return Helpers::Vuro2vuroCopy(client, src.bucket, src.key, dst.bucket, dst.key, names, auditlog,
                                  transfer, update);
  if (plan.source_is_vuro)
    return Helpers::Vuro2localCopy(client, src.bucket, src.key, local, "", names, auditlog,
                                   transfer, update);
  if (plan.destination_is_vuro)
    return Helpers::Local2vuroCopy(client, plan.source, "", dst.bucket, dst.key, recursive, names,
                                   auditlog, transfer, logger, update);
  return Helpers::LocalCopy(plan.source, local, recursive, names, auditlog, logger, update);
}

// The source as the refusals of --delete name it.
std::string SourceShown(const CopyPlan& plan) {
  return plan.source_is_vuro ? VuroName(plan.src) : EscapeControls(plan.source);
}

// After the engine: the removals of --delete, only when everything before
// went through.
Error RemoveAfter(storage::Client* client, Logger* logger, const CopyPlan& plan, Logger* auditlog,
                  const TransferOptions& transfer, CopyUpdate* update, Error engine) {
  if (!update->remove) return engine;
  if (engine) {
    logger->Warn("copy --delete: nothing removed, the copy did not succeed");
    return engine;
  }
  std::string root;
  if (!plan.destination_is_vuro) {
    auto abs = AbsPath(plan.local_destination);
    if (!abs) return abs.error();
    root = *abs;
  }
  return RemoveUnmatched(client, update, plan.destination_is_vuro ? plan.dst.bucket : "", root,
                         SourceShown(plan), auditlog, transfer);
}

}  // namespace

cli::Action Service::Copy(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    CopyPlan plan;
    plan.source = ctx.Arg(0);
    const std::string destination = ctx.Arg(1);
    if (plan.source.empty() || destination.empty()) {
      logger->Warn(ErrorText(ErrInvalidCopyArgs));
      ctx.ShowHelp();
      return ErrInvalidCopyArgs;
    }
    TransferOptions transfer;
    if (Error err = Helpers::ReadTransferFlags(ctx, &transfer)) {
      logger->Warn(ErrorText(err));
      ctx.ShowHelp();
      return err;
    }
    transfer.copy_in_parts = ctx.Bool("copy-in-parts");

    // Opened before anything else is looked at; an audit folder that cannot
    // be written to ends the program here.
    std::unique_ptr<Logger> auditlog = s3config.NewAuditLogger();

    plan.source_is_vuro = IsVuroUri(plan.source);
    plan.destination_is_vuro = IsVuroUri(destination);
    if (Error err = CheckSource(client, logger, plan.source, plan.source_is_vuro, &plan.src))
      return err;

    CopyUpdate update;
    update.skip_same = ctx.Bool("skip-same");
    update.remove = ctx.Bool("delete");
    update.dry_run = ctx.Bool("dry-run");
    // What --skip-same compares against is never refused as existing.
    const bool force = ctx.Bool("force") || update.skip_same;
    plan.single_source = plan.source_is_vuro ? !plan.src.key.empty() : !IsFolder(plan.source);
    plan.source_name = plan.source_is_vuro ? plan.src.key : CleanPath(plan.source);
    if (Error err = plan.destination_is_vuro
                        ? PlaceInStorage(client, logger, destination, force, &plan)
                        : PlaceLocally(logger, destination, force, &plan))
      return err;

    const bool recursive = ctx.Bool("recursive");
    auto filter = ReadNameFilter(ctx, logger);
    if (!filter) return filter.error();
    if (!update.Any()) {
      return Report(
          logger, auditlog.get(), EngineCall(plan, recursive),
          RunEngine(client, logger, plan, **filter, auditlog.get(), transfer, recursive, nullptr));
    }
    if (update.remove && plan.single_source) {
      Error err = NewError("copy --delete: the source " + SourceShown(plan) +
                           " is not a folder or a bucket");
      logger->Error(ErrorText(err));
      return err;
    }
    if (update.dry_run) {
      // Every line the run logs says it only tells; each audit line is
      // shown on the console as well.
      logger->MarkEach(" (dry run)", nullptr);
      auditlog->MarkEach(" (dry run)", logger);
    }
    Error err =
        RunEngine(client, logger, plan, **filter, auditlog.get(), transfer, recursive, &update);
    err = RemoveAfter(client, logger, plan, auditlog.get(), transfer, &update, err);
    err = Report(logger, auditlog.get(), EngineCall(plan, recursive), err);
    logger->Info(update.Summary());
    return err;
  };
}

}  // namespace rerizad
