// The driver's use of a shared set's mediators on the nodes of a simulated
// cluster: a set of two replicas, one on each host's disk, with mediators
// on three nodes. With one disk lost, exactly half of the replicas can be
// read; the set is current only when most of its mediators keep the
// generation of what was read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

class DriverMediators : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "56-mediatord"}, 3);
    for (const char* name : {"c2t0d0", "c3t0d0"}) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ids_.push_back(id);
      for (const char* node : {"node1", "node2", "node3"}) ok("node1", {DISKSIM_BIN, "attach", id, node, name});
    }
    for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});
    for (const char* slice : {"/dev/dsk/c2t0d0s7", "/dev/dsk/c3t0d0s7"})
      ok("node1", {PROBE_MDSETDB, "attach", "1", slice, "--med", "node1", "--med", "node2", "--med", "node3"});
  }

  std::string take(const std::string& node, bool with_meds) {
    std::vector<std::string> argv = {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7", "/dev/dsk/c3t0d0s7"};
    if (with_meds)
      for (const char* m : {"node1", "node2", "node3"}) argv.insert(argv.end(), {"--med", m});
    return ok(node, argv);
  }
  std::string count(const std::string& med) { return ok("node1", {MEDCTL_BIN, "getdata", "1", "blue", med}); }

  std::vector<std::string> ids_;
};

TEST_F(DriverMediators, EveryCommitReachesTheMediators) {
  std::string c = count("node1");
  EXPECT_THAT(c, ::testing::MatchesRegex("count [1-9][0-9]*\n"));
  EXPECT_EQ(count("node2"), c);
  EXPECT_EQ(count("node3"), c);
}

TEST_F(DriverMediators, HalfTheReplicasAreEnoughOnlyWithMostMediatorsAgreeing) {
  ok("node1", {DISKSIM_BIN, "fail", ids_[1], "io"});
  // Without mediators half of the replicas make the set stale.
  EXPECT_EQ(take("node3", false), "stale\n");
  // Two of three mediators behind (as after commits this host never saw): stale.
  std::string c = count("node1");
  for (const char* m : {"node1", "node2"}) ok("node1", {MEDCTL_BIN, "putdata", "1", "blue", m, "99999"});
  EXPECT_EQ(take("node3", true), "stale\n");
  // One of three behind: the other two vouch for the image read.
  ok("node1", {MEDCTL_BIN, "putdata", "1", "blue", "node2", c.substr(6, c.size() - 7)});
  EXPECT_EQ(take("node2", true), "current\n");
  // The set went on with one replica; the mediators follow its commits.
  EXPECT_NE(count("node3"), c);
  EXPECT_EQ(count("node3"), count("node2"));
}

}  // namespace
