// Disk sets across the set daemons of a simulated cluster: a set made on
// three hosts, and a host cut off while the set is deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dgd_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ClusterSets = dgdtest::DgdCluster;

TEST_F(ClusterSets, SetOnThreeHostsAndAHostCutOff) {
  auto made = dgdctl("node1", {"create", "blue", "1", "node1", "node2", "node3"});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* host : {"node1", "node2", "node3"}) {
    auto shown = dgdctl("node2", {"show", host});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("blue         number 1  generation 2  ok  hosts: 0:node1 1:node2 2:node3"))
        << host;
  }
  // A second set by that number is refused by the first host.
  auto again = dgdctl("node2", {"create", "red", "1", "node2", "node1"});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("already has a set numbered 1"));

  // node3 cut off: the lock goes ahead without it, the deletion fails there.
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  auto gone = dgdctl("node1", {"delete", "blue", "node1", "node2", "node3"});
  EXPECT_NE(gone.status, 0);
  EXPECT_THAT(gone.err, HasSubstr("node3"));
  EXPECT_THAT(gone.err, Not(HasSubstr("lock")));
  EXPECT_THAT(dgdctl("node1", {"show"}).out, Not(HasSubstr("blue")));
  EXPECT_THAT(dgdctl("node1", {"show", "node2"}).out, Not(HasSubstr("blue")));
  ASSERT_TRUE(cluster_->heal("node3")) << cluster_->error();
  EXPECT_THAT(dgdctl("node1", {"show", "node3"}).out, HasSubstr("blue"));
}

}  // namespace
