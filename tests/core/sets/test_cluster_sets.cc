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

// What the set tests also look at: a host's local set.
class ClusterSets : public dgdtest::DgdCluster {
 protected:
  // What an administrator looks at on node: its local replicas, their
  // location file and boot entries, and the sets its daemon knows.
  std::string local_set(const std::string& node) {
    return ok(node, {MDDBADM_BIN, "list"}) + ok(node, {"cat", "/etc/lvm/mddb.cf"}) +
           ok(node, {"grep", "mddb_bootlist", "/etc/system"});
  }
};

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

TEST_F(ClusterSets, RebootedHostKeepsTheSetAndItsLocalReplicas) {
  auto made = dgdctl("node1", {"create", "blue", "1", "node1", "node2", "node3"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string blue = "blue         number 1  generation 2  ok  hosts: 0:node1 1:node2 2:node3";
  std::string local = local_set("node2");
  ASSERT_THAT(local, HasSubstr("c0t0d0s7"));
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "clean stop");
    ASSERT_TRUE(crash ? cluster_->crash_node("node2") : cluster_->stop_node("node2")) << cluster_->error();
    EXPECT_NE(dgdctl("node1", {"show", "node2"}).status, 0);
    ASSERT_TRUE(cluster_->start_node("node2")) << cluster_->error();
    EXPECT_EQ(local_set("node2"), local);
    EXPECT_THAT(ok("node2", {DGDCTL_BIN, "show"}), HasSubstr(blue));
    EXPECT_THAT(ok("node1", {DGDCTL_BIN, "show", "node2"}), HasSubstr(blue));
  }
  // A reinstalled host has local replicas made afresh, and no set.
  ASSERT_TRUE(cluster_->crash_node("node2")) << cluster_->error();
  ASSERT_TRUE(cluster_->start_node("node2", true)) << cluster_->error();
  EXPECT_THAT(local_set("node2"), HasSubstr("c0t0d0s7"));
  EXPECT_THAT(ok("node2", {DGDCTL_BIN, "show"}), Not(HasSubstr("blue")));
  EXPECT_THAT(ok("node2", {DGDCTL_BIN, "show", "node3"}), HasSubstr(blue));
}

}  // namespace
