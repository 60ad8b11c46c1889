/*
 * Builds the tree of commands, flags and help texts that the cli framework walks, with an action
 * bound to each leaf command. BuildApp fills one Command per top-level name, with small builders
 * giving flags of one kind the same form, and returns the tree by value. A flag's first name is
 * the key under which the parser stores its values, so actions must read it by that name. No
 * command line is parsed here and no action is called, so a null client will do when only the
 * shape of the tree is wanted.
 */
#include "app/command_tree.h"

#include <string>
#include <vector>

#include "cmd/bucket.h"
#include "cmd/helpers.h"
#include "cmd/object.h"
#include "cmd/service.h"
#include "util/version.h"

namespace rerizad {

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagKind;

Flag StringFlag(const char* name, const std::string& usage) {
  return Flag{FlagKind::String, {name}, usage};
}
// Each use of such a flag on a line adds an entry to its list; the other kinds keep only the last
// value.
Flag ListFlag(const char* name, const std::string& usage) {
  return Flag{FlagKind::StringList, {name}, usage};
}
// A switch, optionally with a one-letter alias.
Flag Switch(const char* name, const std::string& usage, const char* alias = nullptr) {
  Flag flag{FlagKind::Bool, {name}, usage};
  // The alias must come after the long name, because names[0] is the lookup key: "-r" on copy is
  // stored under "recursive", and Context::Bool("r") would find nothing.
  if (alias != nullptr) flag.names.push_back(alias);
  return flag;
}
Flag IntFlag(const char* name, const std::string& usage) {
  return Flag{FlagKind::Int, {name}, usage};
}
// The last field is the default printed on help screens, here "(default: 1)". It does not reach
// the action: Context::Int gives 0 for an absent flag.
Flag JobsFlag() {
  return Flag{
      FlagKind::Int, {"jobs", "j"}, "requests in flight at once, each on its own connection", 1};
}
// The range stands in the usage text only. The parser checks that the value is an integer, not
// that it lies between 5 and 5120.
Flag PartSizeFlag() {
  return Flag{FlagKind::Int,
              {"part-size"},
              "MiB per part of a large object moved in parts (5 to 5120)",
              16};
}

// Shared by copy and sync, so both help screens word the patterns alike.
const char* const kIncludeUsage =
    "Don't exclude files or objects in the command that match the specified pattern.";
const char* const kExcludeUsage =
    "Exclude all files or objects from the command that matches the specified pattern.";
const char* const kSampleDay = "20170101";

// Joins the region names with " | " for the help line of "config switch". The names are read while
// the tree is built, so a tree shows the list as it stood at that moment.
std::string SwitchUsage() {
  std::string usage = "switch to a new region, available regions are ";
  std::vector<std::string> names = Helpers::AvailableRegions();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) usage += " | ";
    usage += names[i];
  }
  return usage;
}

}  // namespace

// A tree built with a null client may be walked by RunsAction, which stops short of calling an
// action.
cli::App BuildApp(storage::Client* client, Logger* logger) {
  cli::App app;
  app.name = "rerizad";
  app.usage = "a new torva cloud storage commandline utils";
  app.version = kVersion;
  app.authors = {{"rerizad developers", "rerizad-dev@lists.example.org"}};

  // The fields are name, aliases, usage, flags, subcommands and action. A command with subcommands
  // is a group: the framework looks for one of them in the next argument and never calls the
  // group's own action, so that field stays empty.
  Command config{"config", {}, "opertations of configuring, see vurocli config", {}, {}, {}};
  config.subcommands = {
      {"current",
       {},
       "show current default configurations of vurocli.",
       {},
       {},
       Service::Current(logger)},
      {"update",
       {},
       "update local cached configurations from torva storage service.",
       {},
       {},
       Service::Update(client, logger)},
      {"switch", {}, SwitchUsage(), {}, {}, Service::Switch(logger)},
      {"use", {}, "set default bucket of sub operations", {}, {}, Service::Use(client, logger)},
  };

  Command list{"list", {"ls"}, "list all buckets, including line storage class buckets.",
               {},     {},     Service::Index(client, logger)};

  Command copy{
      "copy",
      {"cp"},
      "copy an object from source to destination, uses as <LocalPath> <VuroUri> or "
      "<VuroUri> <LocalPath> or <VuroUri> <VuroUri>",
      {
          StringFlag("prefix", "assign search prefix of object name"),
          ListFlag("include", kIncludeUsage),
          ListFlag("exclude", kExcludeUsage),
          Switch("recursive", "copy source recursive if it is a directory.", "r"),
          Switch("force", "overwrite destination if exists", "f"),
          JobsFlag(),
          PartSizeFlag(),
          Switch("copy-in-parts",
                 "copy objects over the part size between buckets in parts, --jobs at "
                 "once (always over 5 GiB)"),
          Switch("skip-same",
                 "skip each entry the destination already holds: the same size and "
                 "content (MD5 or ETag)"),
          Switch("delete",
                 "after a copy that succeeded, remove what the destination holds that "
                 "no source entry matches"),
          Switch("dry-run", "show what would be copied, skipped and removed; change nothing"),
      },
      {},
      Service::Copy(client, logger)};

  Command sync{"sync",
               {},
               "sync all files to remote bucket",
               {ListFlag("include", kIncludeUsage), ListFlag("exclude", kExcludeUsage)},
               {},
               Service::Sync(client, logger)};

  Command bucket{"bucket", {}, "operations of bucket, see vurocli bucket", {}, {}, {}};
  // Reusing "list" and "ls" from the top level does not clash, since a name is looked up only
  // among the commands of its own level.
  bucket.subcommands = {
      {"list",
       {"ls"},
       "list objects within the bucket",
       {
           StringFlag("delimiter", "a character use to group object keys"),
           StringFlag("prefix", "limits the response to keys that begin with the specified prefix"),
           StringFlag("marker", "the name of the object"),
           IntFlag("max-keys", "maximum number of keys returned in the response body"),
           Switch("with-detail", "display object details if it is true"),
       },
       {},
       Bucket::Index(client, logger)},
      {"new",
       {"n"},
       "create a new bucket, assigning storage class with --storage option",
       {StringFlag("storage",
                   "assign storage class for new bucket, available values are standard | line")},
       {},
       Bucket::Create(client, logger)},
      {"info", {}, "show details of the bucket", {}, {}, Bucket::Explore(client, logger)},
      {"remove", {"rm"}, "remove the bucket", {}, {}, Bucket::Destroy(client, logger)},
      {"clean",
       {},
       "clean up objects with supplied prefix in the bucket",
       {StringFlag("prefix", "filter objects by prefix"), JobsFlag(),
        Switch("batch",
               "remove each listing page's objects with DeleteObjects requests of up "
               "to 1000 keys")},
       {},
       Bucket::Clean(client, logger)},
  };

  Command object{"object", {}, "operations of object, see vurocli object", {}, {}, {}};
  // The force switches of put and get have no alias, so "-f" is refused there as an undefined flag
  // although copy accepts it.
  object.subcommands = {
      {"put",
       {},
       "upload a new object to the bucket",
       {
           StringFlag("input", "creates a new object from file of local path"),
           StringFlag("content", "creates a new object from raw string content"),
           StringFlag("key", "assigns the name of the object, file basename will be used if empty"),
           StringFlag("mime",
                      "assigns MIME type for the object instead of guessing from object key "
                      "extension auto."),
           Switch("force", "overwrite object if has existed"),
           JobsFlag(),
           PartSizeFlag(),
       },
       {},
       Object::Create(client, logger)},
      {"get",
       {},
       "download an object from the bucket",
       {
           StringFlag("output",
                      "local file path of requested object, it outputs to stdout if empty"),
           StringFlag("range", "content range of the requested object, formated in 1,10"),
           Switch("force", "overwrite object if has been existed"),
           JobsFlag(),
           PartSizeFlag(),
       },
       {},
       Object::Show(client, logger)},
      {"info", {}, "show metadata of the object", {}, {}, Object::Explore(client, logger)},
      {"remove", {"rm"}, "remove object from the bucket", {}, {}, Object::Destroy(client, logger)},
  };

  const std::string day_usage_tail = std::string(", formated in ") + kSampleDay + " or YYYYmmdd.";
  Command stats{"stats",
                {},
                "show usage stats of Torva Line Storage",
                {
                    StringFlag("start", "assign stats started time" + day_usage_tail),
                    StringFlag("end", "assign stats ended time" + day_usage_tail),
                },
                {},
                Service::Stats(client, logger)};

  // This is the order on the help screen and also the order of lookup. The list holds copies, so
  // changing a local command after this line would not reach the tree.
  app.commands = {config, list, copy, sync, bucket, object, stats};
  return app;
}

}  // namespace rerizad
