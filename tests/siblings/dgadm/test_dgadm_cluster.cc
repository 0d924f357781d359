// Shared set blue on a three-node cluster, run with dgadm: drives added on
// node1 while node3's set daemon refuses them, the set handed from node1
// to node2, taken from a node that crashed while it owned it, and deleted
// host by host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dgadm_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using mdtest::DgadmCluster;
using mdtest::kNodes;

TEST_F(DgadmCluster, HostsNamedTwiceOrASetWithoutThisNodeAreRefused) {
  struct Case {
    std::vector<std::string> hosts;
    const char* why;
  } cases[] = {
      {{"node1", "node2", "node1"}, "host node1 is specified more than once"},
      {{"node2", "node3"}, "nodename of host node1 creating the set must be included"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/sbin/dgadm", "-s", "red", "-a", "-h"};
    argv.insert(argv.end(), c.hosts.begin(), c.hosts.end());
    auto r = exec("node1", argv, 120000);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.why));
    for (const auto& node : kNodes) EXPECT_NE(exec(node, {"/usr/sbin/dgadm", "-s", "red"}).status, 0) << node;
  }
}

TEST_F(DgadmCluster, ASetMadeWhileAHostIsCutOffIsMadeOnNone) {
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  auto r = exec("node1", {"/usr/sbin/dgadm", "-s", "red", "-a", "-h", "node1", "node2", "node3"}, 120000);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("dgadm: node3: "));
  ASSERT_TRUE(cluster_->heal("node3")) << cluster_->error();
  for (const auto& node : kNodes) EXPECT_NE(exec(node, {"/usr/sbin/dgadm", "-s", "red"}).status, 0) << node;
}

TEST_F(DgadmCluster, DrivesRefusedByOneHostLeaveNoTraceOnAny) {
  const std::string before = records("node1");
  ASSERT_THAT(before, HasSubstr("Generation = "));
  ok("node3", {"sh", "-c", "echo adddrvs > /run/rpc.dgd.refuse"});
  auto added = dgadm("node1", {"-a", drive(0), drive(1)});
  EXPECT_NE(added.status, 0);
  EXPECT_THAT(added.err, HasSubstr("refused on request"));
  // Every host shows the set as every other does: no drives, one generation.
  std::string after = records("node1");
  EXPECT_THAT(after, Not(HasSubstr(drive(0))));
  EXPECT_THAT(after, Not(HasSubstr("Drive")));
  for (const auto& node : kNodes) EXPECT_EQ(records(node), after) << node;
  // Nothing holds the drives or the lock: the same drives go in now.
  for (int d : {0, 1}) EXPECT_EQ(reserved_by(d), "") << d;
  auto again = dgadm("node1", {"-a", drive(0), drive(1)});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const auto& node : kNodes) EXPECT_THAT(records(node), HasSubstr(drive(1))) << node;
}

// A signal that reaches dgadm while it adds drives is held back until the
// roll-back is done: dgadm then dies of it, and no host keeps a trace.
// node1's set daemon sends it when the named request of dgadm arrives.
TEST_F(DgadmCluster, ASignalWhileAddingDrivesKillsDgadmOnlyAfterTheRollBack) {
  for (const char* procedure : {"lock_set", "adddrvs", "upd_dr_flags"}) {
    SCOPED_TRACE(procedure);
    const std::string script = std::string("echo \"") + procedure +
                               " $$ 15\" > /run/rpc.dgd.signal; exec /usr/sbin/dgadm -s blue -a " + drive(0) + " " +
                               drive(1);
    auto r = exec("node1", {"sh", "-c", script}, 120000);
    EXPECT_EQ(r.status, 128 + 15) << r.err;
    const std::string after = records("node1");
    EXPECT_THAT(after, Not(HasSubstr("Drive")));
    for (const auto& node : kNodes) EXPECT_EQ(records(node), after) << node;
    for (int d : {0, 1}) EXPECT_EQ(reserved_by(d), "") << d;
  }
  auto added = dgadm("node1", {"-a", drive(0), drive(1)});
  ASSERT_EQ(added.status, 0) << added.err;
}

TEST_F(DgadmCluster, TheSetMovesFromNode1ToNode2WithItsUnits) {
  auto added = dgadm("node1", {"-a", drive(0), drive(1), drive(2)});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "2", "1", drive(1) + "s0", "1", drive(2) + "s0"}),
            "blue/d10: Concat/Stripe is setup\n");
  const std::string units = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  // Rebalancing the owned set keeps every host's records alike.
  auto balanced = dgadm("node1", {"-b"});
  ASSERT_EQ(balanced.status, 0) << balanced.err;
  const std::string set = records("node1");
  for (const auto& node : kNodes) EXPECT_EQ(records(node), set) << node;
  // Taken by another host while node1 holds it: refused.
  auto stolen = dgadm("node2", {"-C", "take"});
  EXPECT_NE(stolen.status, 0);
  EXPECT_THAT(stolen.err, HasSubstr("node1"));

  ASSERT_EQ(dgadm("node1", {"-C", "release"}).status, 0);
  auto taken = dgadm("node2", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(records("node2"), set);
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units);
  EXPECT_THAT(dgadm("node2", {}).out, HasSubstr("node2             Yes"));
  // The drives are node2's now, and refused to node1 even when it insists.
  for (int d : {0, 1, 2}) EXPECT_EQ(reserved_by(d), "node2") << d;
  auto forced = dgadm("node1", {"-C", "take", "-f"});
  EXPECT_NE(forced.status, 0);
  EXPECT_THAT(forced.err, HasSubstr("reserved by another host"));
  EXPECT_EQ(reserved_by(0), "node2");
}

// Under the cluster framework the framework fences a node and holds the
// drives' reservations; the set goes to whichever node takes it once its
// owner has crashed.
class DgadmFramework : public DgadmCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "50-dgd", "55-dgadm"});
    prepare();
  }
};

TEST_F(DgadmFramework, ANodeThatCrashedOwningTheSetLosesItToAnother) {
  ASSERT_EQ(dgadm("node1", {"-a", drive(0), drive(1)}).status, 0);
  ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "1", drive(1) + "s0"}),
            "blue/d10: Concat/Stripe is setup\n");
  const std::string units = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  // While node1 is up, node3 is refused.
  EXPECT_NE(dgadm("node3", {"-C", "take"}).status, 0);
  ASSERT_TRUE(cluster_->crash_node("node1")) << cluster_->error();
  auto taken = dgadm("node3", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_THAT(taken.err, HasSubstr("a host does not answer"));
  EXPECT_THAT(dgadm("node3", {}).out, HasSubstr("node3             Yes"));
  EXPECT_EQ(ok("node3", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units);
}

TEST_F(DgadmCluster, RemovingTheLastDriveNeedsForceAndReleasesTheSet) {
  ASSERT_EQ(dgadm("node1", {"-a", drive(0), drive(1)}).status, 0);
  ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
  auto one = dgadm("node1", {"-d", drive(0)});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(reserved_by(0), "");
  EXPECT_EQ(reserved_by(1), "node1");
  const std::string left = records("node1");
  EXPECT_THAT(left, Not(HasSubstr(drive(0))));
  EXPECT_THAT(left, HasSubstr(drive(1)));
  for (const auto& node : kNodes) EXPECT_EQ(records(node), left) << node;

  auto last = dgadm("node1", {"-d", drive(1)});
  EXPECT_NE(last.status, 0);
  EXPECT_THAT(last.err, HasSubstr("must have at least 2 databases (-f overrides)"));
  EXPECT_EQ(records("node1"), left);
  auto forced = dgadm("node1", {"-d", "-f", drive(1)});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(reserved_by(1), "");
  std::string shown = dgadm("node1", {}).out;
  EXPECT_THAT(shown, Not(HasSubstr("Yes")));
  EXPECT_THAT(shown, Not(HasSubstr("Drive")));
  for (const auto& node : kNodes) EXPECT_THAT(records(node), Not(HasSubstr(drive(1)))) << node;
}

TEST_F(DgadmCluster, DestroyRefusesADriveInUseUnlessTheEnvironmentAllowsIt) {
  ASSERT_EQ(dgadm("node1", {"-a", drive(0), drive(1)}).status, 0);
  ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
  ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "1", drive(1) + "s0"});
  auto refused = dgadm("node1", {"-C", "destroy"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("drive " + drive(1) + " is in use"));
  // Nothing changed: the set is still here, owned by node1.
  EXPECT_THAT(dgadm("node1", {}).out, HasSubstr("node1             Yes"));
  auto allowed = exec("node1", {"env", "META_DESTROY_SET_OK=1", "/usr/sbin/dgadm", "-s", "blue", "-C", "destroy"}, 120000);
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(dgadm("node1", {}).status, 0);
  EXPECT_EQ(dgadm("node2", {}).status, 0);
}

TEST_F(DgadmCluster, DestroyedHostByHostTheMediatorsLearnWhoIsLeft) {
  ASSERT_EQ(dgadm("node1", {"-a", drive(0)}).status, 0);
  auto refused = dgadm("node1", {"-am", "node2"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("must be owner of the set"));
  ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
  for (const char* med : {"node2", "node3"}) {
    auto added = dgadm("node1", {"-am", med});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  EXPECT_THAT(dgadm("node3", {}).out, HasSubstr("Mediator Host(s)\n  node2\n  node3\n"));
  auto mediated = [&]() { return ok("node1", {MEDCTL_BIN, "getrec", "1", "blue", "node2"}); };
  EXPECT_EQ(mediated(), "set 1 blue hosts: node1 node2 node3\n");

  const char* left_after[] = {"set 1 blue hosts: node2 node3\n", "set 1 blue hosts: node1 node3\n"};
  for (int i = 0; i < 2; ++i) {
    auto gone = dgadm(kNodes[i], {"-C", "destroy"});
    ASSERT_EQ(gone.status, 0) << kNodes[i] << ": " << gone.err;
    EXPECT_NE(dgadm(kNodes[i], {}).status, 0) << kNodes[i];
    EXPECT_EQ(mediated(), left_after[i]);
  }
  // The last host takes the replicas and the mediator hosts with it.
  auto last = dgadm("node3", {"-C", "destroy"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(mediated(), "set 1 blue hosts:\n");
  // The drive is free again: a new set takes it.
  ok("node2", {"/usr/sbin/dgadm", "-s", "red", "-a", "-h", "node2"});
  auto added = exec("node2", {"/usr/sbin/dgadm", "-s", "red", "-a", drive(0)}, 120000);
  EXPECT_EQ(added.status, 0) << added.err;
}

}  // namespace
