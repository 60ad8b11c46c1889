// copy: checks and classifies the two arguments, opens the audit log, builds
// the name filter and hands the work to one of the four copy engines.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cmd/config.h"
#include "cmd/errors.h"
#include "cmd/filter.h"
#include "cmd/helpers.h"
#include "cmd/service.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

namespace {

bool IsVuroUri(const std::string& text) { return text.rfind(defaultCliScheme, 0) == 0; }

// A storage key ending in "/" names a folder.
bool IsFolderKey(const std::string& key) { return !key.empty() && key.back() == '/'; }

// A local path that is, or leads through a link to, a folder.
bool IsLocalFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

// One summary line for the engine's outcome; returns that outcome.
Error Report(Logger* logger, const std::string& call, Error err) {
  if (err)
    logger->Error(call + ": " + ErrorText(err));
  else
    logger->Info(call + ": OK!");
  return err;
}

}  // namespace

cli::Action Service::Copy(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    const std::string source = ctx.Arg(0);
    const std::string destination = ctx.Arg(1);
    if (source.empty() || destination.empty()) {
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

    const bool source_is_vuro = IsVuroUri(source);
    const bool destination_is_vuro = IsVuroUri(destination);

    BucketKey src;
    if (source_is_vuro) {
      if (Error err = Helpers::ParseAndCheckExistVuroUri(client, source, &src)) {
        logger->Error("Helpers.ParseAndCheckVuroUri(?, " + EscapeControls(source) +
                      "): " + ErrorText(err));
        return err;
      }
    } else if (!Helpers::IsLocalPathExist(source)) {
      return ErrMissingCopySource;
    } else if (Error err = CheckLocalSourceKind(source)) {
      logger->Error(EscapeControls(ErrorText(err)));
      return err;
    }

    const bool force = ctx.Bool("force");

    // A single file or object goes into a destination folder under its own
    // name; a tree or a bucket goes below a folder key.
    const bool single_source = source_is_vuro ? !src.key.empty() : !IsLocalFolder(source);
    const std::string source_name = source_is_vuro ? src.key : CleanPath(source);

    // The destination as the engine receives it, and the final name of a
    // single file or object there, which the existence check and the summary
    // line use.
    BucketKey dst;
    BucketKey dst_final;
    std::string local_destination = destination;
    if (destination_is_vuro) {
      auto parsed = Helpers::ParseVuroUri(destination);
      if (parsed && IsFolderKey(parsed->key)) {
        dst = *parsed;
        dst_final = dst;
        if (single_source) {
          dst_final.key = Helpers::KeyInFolder(dst.key, source_name);
          if (!force && Helpers::IsObjectExist(client, dst.bucket, dst_final.key)) {
            logger->Warn("The destination of vuro://" + EscapeControls(dst.bucket) + "/" +
                         EscapeControls(dst_final.key) + " has been existed!");
            return ErrDuplicatedCopyDestination;
          }
        }
      } else {
        Error err = Helpers::ParseAndCheckExistVuroUri(client, destination, &dst);
        if (err && err != ErrMissingBucket && err != ErrMissingObject) {
          logger->Error("Helpers.ParseAndCheckVuroUri(?, " + EscapeControls(destination) +
                        "): " + ErrorText(err));
          return err;
        }
        if (!err && !force && !dst.key.empty()) {
          logger->Warn("The destination of vuro://" + EscapeControls(dst.bucket) + "/" +
                       EscapeControls(dst.key) + " has been existed!");
          return ErrDuplicatedCopyDestination;
        }
        dst_final = dst;
      }
    } else {
      const std::string name = LastElement(source_name);
      if (single_source && !name.empty() && IsLocalFolder(destination))
        local_destination += (destination.back() == '/' ? "" : "/") + name;
      if (!force && Helpers::IsLocalPathExist(local_destination)) {
        logger->Warn("The destination of " + EscapeControls(local_destination) +
                     " has been existed!");
        return ErrDuplicatedCopyDestination;
      }
    }

    const bool recursive = ctx.Bool("recursive");
    auto filter = NewFilterWithPrefix(ctx.String("prefix"), ctx.StringList("include"),
                                      ctx.StringList("exclude"));
    if (!filter) {
      if (const PatternError* bad = AsPatternError(filter.error()))
        logger->Error("NewFilterWithPrefix(" + bad->pattern() +
                      "): invalid regular expression: " + bad->reason());
      else
        logger->Error("NewFilterWithPrefix: " + ErrorText(filter.error()));
      return filter.error();
    }
    const FilterFunc& names = **filter;

    if (source_is_vuro && destination_is_vuro) {
      return Report(logger,
                    "Helpers.Vuro2vuroCopy(" + VuroName(src) + ", " + VuroName(dst_final) + ")",
                    Helpers::Vuro2vuroCopy(client, src.bucket, src.key, dst.bucket, dst.key, names,
                                           auditlog.get(), transfer));
    }
    if (source_is_vuro) {
      return Report(logger,
                    "Helpers.Vuro2localCopy(" + VuroName(src) + ", " +
                        EscapeControls(local_destination) + ")",
                    Helpers::Vuro2localCopy(client, src.bucket, src.key, local_destination, "",
                                            names, auditlog.get(), transfer));
    }
    if (destination_is_vuro) {
      return Report(
          logger,
          "Helpers.Local2vuroCopy(" + EscapeControls(source) + ", " + VuroName(dst_final) + ")",
          Helpers::Local2vuroCopy(client, source, "", dst.bucket, dst.key, recursive, names,
                                  auditlog.get(), transfer, logger));
    }
    return Report(
        logger,
        "Helpers.LocalCopy(" + EscapeControls(source) + ", " + EscapeControls(local_destination) +
            ", " + (recursive ? "true" : "false") + ", ?)",
        Helpers::LocalCopy(source, local_destination, recursive, names, auditlog.get(), logger));
  };
}

}  // namespace rerizad
