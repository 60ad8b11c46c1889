// The removal of many keys of a bucket with DeleteObjects: up to 1000 keys
// per request, each key's outcome taken from the reply's <Deleted> or
// <Error> entry. A request that fails as a whole on the way (a cut, a
// timeout, a 5xx, throttling) is split in halves and each half sent again,
// down to single keys: some services time out on 1000 keys at once. A reply
// that leaves a key out is a failure for that key, never a silent success.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/records.h"
#include "util/error.h"

namespace rerizad {

constexpr size_t kMaxKeysPerDelete = 1000;
constexpr size_t kMinKeysPerSplitDelete = 100;

// The keys of one DeleteObjects request when a listing page of 1000 keys is
// removed with `jobs` requests in flight. A service works through a
// request's keys one after another, so a page goes in as many requests as
// half the jobs (at least 100 keys each): they run at once, and the other
// half of the slots is left for the next page's listing and removals.
size_t KeysPerDelete(int jobs);

// What became of one key.
struct KeyRemoval {
  std::string key;
  Error err;                        // null when removed
  storage::DeleteObjectOutput out;  // what the service says of a removed key
};

// What a DeleteObjects reply says of each of `keys`, in their order. Keys
// the reply names that were not sent go to `unasked`.
std::vector<KeyRemoval> MatchDeleteReply(const std::vector<std::string>& keys,
                                         const storage::DeleteObjectsResult& reply,
                                         std::vector<std::string>* unasked);

using BatchDeleteDone =
    std::function<void(std::vector<KeyRemoval> removals, std::vector<std::string> unasked)>;

// Removes `keys` of `bucket`, one request at a time (at most 1000 keys in
// each), and hands over every key's outcome in the order given. A key that
// XML text cannot hold goes with DeleteObject.
void StartBatchDelete(storage::Client* client, const std::string& bucket,
                      std::vector<std::string> keys, BatchDeleteDone done);

}  // namespace rerizad
