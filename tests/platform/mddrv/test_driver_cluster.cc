// The driver stand-in on the nodes of a simulated cluster: a rebooted node's
// driver starts from its replicas, a shared set's metadevice special files
// are made in the parts of the global device namespace of the nodes that
// hold the set, where device binding's links lead, and a shared set's units
// and the data written through them go with the set's disks to the node
// that takes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cluster.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class DriverCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drvcluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    fs::create_directories(top_ + "/hooks");
    for (const char* hook : {"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd"})
      fs::create_symlink(std::string(DRVTEST_SOURCE_DIR) + "/platform/sim/boot.d/" + hook, top_ + "/hooks/" + hook);
    mdsim::ClusterOptions o;
    o.dir = top_ + "/state";
    o.nodes = 3;
    o.hooks_dir = top_ + "/hooks";
    cluster_ = std::make_unique<mdsim::Cluster>();
    ASSERT_TRUE(cluster_->start(o)) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_TRUE(cluster_->stop()) << cluster_->error();
    }
    fs::remove_all(top_);
  }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    auto r = cluster_->exec(node, argv);
    EXPECT_EQ(r.status, 0) << node << ": " << argv[0] << ": " << r.err;
    return r.out;
  }
  int status(const std::string& node, const std::vector<std::string>& argv) {
    return cluster_->exec(node, argv).status;
  }

  std::string top_;
  std::unique_ptr<mdsim::Cluster> cluster_;
};

TEST_F(DriverCluster, ARebootedNodesDriverStartsFromItsLocalReplicas) {
  // What the driver holds only in memory, and a unit of the local set.
  ok("node2", {MDDRVCTL_BIN, "limits", "units", "64"});
  ok("node2", {MDDRVCTL_BIN, "unit", "0/5", "md_stripe"});
  const std::string replicas = ok("node2", {MDDBADM_BIN, "list"});
  ASSERT_THAT(replicas, HasSubstr("c0t0d0s7"));
  for (bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash" : "clean stop");
    ASSERT_TRUE(crash ? cluster_->crash_node("node2") : cluster_->stop_node("node2")) << cluster_->error();
    ASSERT_TRUE(cluster_->start_node("node2")) << cluster_->error();
    EXPECT_EQ(ok("node2", {MDDBADM_BIN, "list"}), replicas);
    EXPECT_THAT(ok("node2", {MDDRVCTL_BIN, "show"}), HasSubstr("units 128\n"));
    // The unit is on the replicas; its special files are back in the new /dev.
    ok("node2", {"/bin/test", "-b", "/dev/md/dsk/d5"});
    EXPECT_THAT(ok("node2", {MDDRVCTL_BIN, "open", "/dev/md/rdsk/d5"}), HasSubstr("version"));
  }
}

TEST_F(DriverCluster, ASharedSetsUnitFilesAreWhereTheSetLinkLeads) {
  // One shared disk, c2t0d0 on every node.
  std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  for (const char* node : {"node1", "node2", "node3"}) ok("node1", {DISKSIM_BIN, "attach", id, node, "c2t0d0"});
  for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});

  // node1 makes set 1 with a unit; node2 takes the set's replica.
  ok("node1", {PROBE_MDSETDB, "attach", "1", "/dev/dsk/c2t0d0s7"});
  ok("node1", {MDDRVCTL_BIN, "unit", "1/10", "md_mirror"});
  ok("node2", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  // Registered as service index 1; every node binds.
  ok("node1", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "node2", "node3", "--prop", "index=1", "--prop",
               "state=commit"});
  auto bound = cluster_->exec("node1", {PROBE_PLXCALL, "bindall"});
  EXPECT_THAT(bound.err, HasSubstr("\nresult=0")) << bound.err;

  for (int n : {1, 2}) {
    std::string node = "node" + std::to_string(n), part = "/global/.devices/node@" + std::to_string(n);
    SCOPED_TRACE(node);
    EXPECT_EQ(ok(node, {"/bin/readlink", "-e", "/dev/md/blue/rdsk/d10"}), part + "/dev/md/shared/1/rdsk/d10\n");
    ok(node, {"/bin/test", "-b", "/dev/md/blue/dsk/d10"});
    EXPECT_THAT(ok(node, {MDDRVCTL_BIN, "open", "/dev/md/blue/rdsk/d10"}), HasSubstr("version"));
  }
  // node3 sees node1's files in node1's part.
  ok("node3", {"/bin/test", "-c", "/global/.devices/node@1/dev/md/shared/1/rdsk/d10"});

  // The unit goes on node1, and its files with it.
  ok("node1", {MDDRVCTL_BIN, "unit", "1/10", "none"});
  EXPECT_NE(status("node1", {"/bin/test", "-e", "/dev/md/blue/rdsk/d10"}), 0);
  ok("node1", {"/bin/test", "-d", "/dev/md/blue/rdsk"});
}

TEST_F(DriverCluster, ASharedSetsUnitAndItsDataGoWithTheSetsDisks) {
  // Two shared disks: the set's replica on one, the unit on the other.
  for (const char* name : {"c2t0d0", "c2t1d0"}) {
    std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    for (const char* node : {"node1", "node2"}) ok("node1", {DISKSIM_BIN, "attach", id, node, name});
  }
  for (const char* node : {"node1", "node2"}) ok(node, {DISKSIM_BIN, "devices"});
  ok("node1", {PROBE_MDSETDB, "attach", "1", "/dev/dsk/c2t0d0s7"});
  ok("node1", {PROBE_MDUNIT, "concat", "1", "10", "/dev/dsk/c2t1d0s0", "2000"});
  const std::string record = ok("node1", {PROBE_MDUNIT, "record", "1", "10"});
  ok("node1", {PROBE_MDUNIT, "write", "/global/.devices/node@1/dev/md/shared/1/rdsk/d10", "1000000", "through d10"});

  // node2 has no such unit until it takes the set's replica.
  EXPECT_NE(status("node2", {PROBE_MDUNIT, "record", "1", "10"}), 0);
  ok("node2", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "record", "1", "10"}), record);
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", "/global/.devices/node@2/dev/md/shared/1/rdsk/d10", "1000000", "11"}),
            "through d10\n");
}

}  // namespace
