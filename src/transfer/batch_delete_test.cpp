/*
 * Checks the outcome of each key sent against a hand-built reply, and the size of a request
 * against a table of job counts, with no client or network.
 */
#include "transfer/batch_delete.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "storage/storage_error.h"

namespace rerizad {
namespace {

TEST(MatchDeleteReply, EveryKeySentHasItsOwnOutcomeAndNoneIsSilent) {
  // The entries stand in another order than the keys sent, "d" is in neither list, and "stranger"
  // was not among the keys.
  storage::DeleteObjectsResult reply;
  reply.deleted.push_back({"b", true, std::string("v-b")});
  reply.deleted.push_back({"a", std::nullopt, std::nullopt});
  reply.errors.push_back({"c", "AccessDenied", "Access Denied"});
  reply.deleted.push_back({"stranger", std::nullopt, std::nullopt});
  std::vector<std::string> unasked;
  const std::vector<KeyRemoval> got = MatchDeleteReply({"a", "b", "c", "d"}, reply, &unasked);

  ASSERT_EQ(got.size(), 4u);
  // In the order sent, whatever the reply's order.
  EXPECT_EQ(got[0].key, "a");
  EXPECT_EQ(got[0].err, nullptr);
  EXPECT_FALSE(got[0].out.DeleteMarker.has_value());
  EXPECT_EQ(got[1].key, "b");
  EXPECT_EQ(got[1].err, nullptr);
  EXPECT_EQ(got[1].out.DeleteMarker, true);
  EXPECT_EQ(got[1].out.VersionId, "v-b");
  // An <Error> entry: its code and message.
  EXPECT_EQ(storage::ErrorCode(got[2].err), "AccessDenied");
  EXPECT_EQ(ErrorText(got[2].err), "AccessDenied: Access Denied");
  // Left out of the reply: a failure.
  ASSERT_NE(got[3].err, nullptr);
  EXPECT_NE(ErrorText(got[3].err).find("does not name this key"), std::string::npos);
  // Named but never sent.
  EXPECT_EQ(unasked, std::vector<std::string>{"stranger"});
}

// The expected size is 1000 keys divided by half the jobs, rounded up. Six jobs make 3 requests:
// 334 keys each fit the page in three, where 333 would leave one key for a fourth. One job still
// gets a whole page, and from 20 jobs on the floor of 100 holds.
TEST(KeysPerDelete, APageGoesOverHalfTheJobs) {
  const std::pair<int, size_t> cases[] = {
      {1, 1000}, {2, 1000}, {3, 1000}, {4, 500},  {5, 500},
      {6, 334},  {16, 125}, {20, 100}, {64, 100}, {256, 100},
  };
  for (const auto& [jobs, keys] : cases) EXPECT_EQ(KeysPerDelete(jobs), keys) << jobs << " jobs";
}

}  // namespace
}  // namespace rerizad
