// Replicas of set blue balanced by each owner over the drives as that host
// sees them: node1 reaches the four shared disks through three controllers,
// node2 through one, so each places the replicas differently, and every
// host's records follow the placement of the last owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dgadm_cluster.h"

namespace {

using ::testing::HasSubstr;
using mdtest::kNodes;

// Disk d's name on each node.
const char* const kNode1Names[] = {"c2t0d0", "c3t0d0", "c4t0d0", "c4t1d0"};
const char* const kNode2Names[] = {"c5t0d0", "c5t1d0", "c5t2d0", "c5t3d0"};
const char* const kNode3Names[] = {"c6t0d0", "c6t1d0", "c7t0d0", "c7t1d0"};

class BalanceViews : public mdtest::DgadmCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "50-dgd", "55-dgadm", "55-ownerd", "56-mediatord"});
    for (int d = 0; d < 4; ++d) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ok("node1", {DISKSIM_BIN, "attach", id, "node1", kNode1Names[d]});
      ok("node1", {DISKSIM_BIN, "attach", id, "node2", kNode2Names[d]});
      ok("node1", {DISKSIM_BIN, "attach", id, "node3", kNode3Names[d]});
    }
    for (const auto& node : kNodes) ok(node, {DISKSIM_BIN, "devices"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1", "node2", "node3"});
  }
  // The replica count of each disk, in disk order, as node shows the set.
  std::vector<int> counts(const std::string& node, const char* const names[]) {
    auto r = dgadm(node, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> out;
    for (int d = 0; d < 4; ++d) {
      std::string row = std::string("  ") + names[d];
      size_t at = r.out.find(row + " ");
      if (at == std::string::npos) {
        out.push_back(-1);
        continue;
      }
      out.push_back(std::stoi(r.out.substr(at + row.size())));
    }
    return out;
  }
};

TEST_F(BalanceViews, EachOwnerBalancesOverTheControllersItSees) {
  auto added = dgadm("node1", {"-a", kNode1Names[0], kNode1Names[1], kNode1Names[2], kNode1Names[3]});
  ASSERT_EQ(added.status, 0) << added.err;
  // Three controllers seen from node1: two replicas for each, the pair of
  // drives on c4 sharing theirs.
  const std::vector<int> by_node1 = {2, 2, 1, 1};
  EXPECT_EQ(counts("node1", kNode1Names), by_node1);
  EXPECT_EQ(counts("node2", kNode2Names), by_node1);

  ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
  ASSERT_EQ(dgadm("node1", {"-C", "release"}).status, 0);
  auto taken = dgadm("node2", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  // One controller seen from node2: two replicas on every drive.
  auto balanced = dgadm("node2", {"-b"});
  ASSERT_EQ(balanced.status, 0) << balanced.err;
  const std::vector<int> by_node2 = {2, 2, 2, 2};
  EXPECT_EQ(counts("node2", kNode2Names), by_node2);
  EXPECT_EQ(counts("node1", kNode1Names), by_node2);
  EXPECT_EQ(counts("node3", kNode3Names), by_node2);

  // Two controllers of two drives each from node3: the placement stands,
  // and node3 finds the replicas where the records say.
  ASSERT_EQ(dgadm("node2", {"-C", "release"}).status, 0);
  taken = dgadm("node3", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  balanced = dgadm("node3", {"-b"});
  ASSERT_EQ(balanced.status, 0) << balanced.err;
  EXPECT_EQ(counts("node3", kNode3Names), by_node2);
  EXPECT_THAT(dgadm("node3", {}).out, HasSubstr("node3             Yes"));
}

}  // namespace
