// Shared lookups of the commands: the credentials check, region names,
// storage URIs, existence and region lookups, content types.
#pragma once

#include <string>
#include <vector>

#include "storage/client.h"
#include "util/error.h"

namespace rerizad {

// The storage URI scheme.
extern const char* const defaultCliScheme;  // "vuro://"

struct BucketKey {
  std::string bucket;
  std::string key;
};

struct Helpers {
  // Succeeds when anything exists at `path`; a missing file gives the
  // message that shows what a credentials file looks like.
  static Error EnsureS3Credentions(const std::string& path);

  // Region names of the current catalogue, in order; unnamed regions skipped.
  static std::vector<std::string> AvailableRegions();

  // "vuro://bucket/key" split as a URI: bucket = host, key = path less one
  // leading "/", percent-decoded; query and fragment dropped.
  static Result<BucketKey> ParseVuroUri(const std::string& text);
  // Parse, then one existence lookup: ErrMissingBucket / ErrMissingObject.
  // The bucket and key are returned with those two errors too.
  static Error ParseAndCheckExistVuroUri(storage::Client* client, const std::string& text,
                                         BucketKey* out);
  static std::string ResolveBucket(const std::string& text);
  static BucketKey ResolveObjectWithBucket(const std::string& text);
  static bool IsBucketExist(storage::Client* client, const std::string& bucket);
  static bool IsObjectExist(storage::Client* client, const std::string& bucket,
                            const std::string& key);
  static Result<std::string> ResolveRegionOfBucket(storage::Client* client,
                                                   const std::string& bucket);
  static bool IsLocalPathExist(const std::string& path);
  static std::string GuessMIMETypeByKeyWithDefault(const std::string& key,
                                                   const std::string& given);
};

}  // namespace rerizad
