// Trans units with one shared log in the shared set "blue" of a three-node
// cluster: made on node1, read on node2 after it takes the set; a forced
// detach of the mounted unit on node2 waits for node2's restart, and the
// log is gone once node2 holds the set again.
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

class TransCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"15-disks", "16-mddb", "17-lockfs", "50-dgd"}); }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  std::string unitcfg(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), {UNITCFG_BIN, "-s", "blue"});
    return ok(node, args);
  }
  void take(const std::string& node) { ok(node, {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"}); }
};

TEST_F(TransCluster, ASharedLogTravelsWithTheSetAndAPostponedDetachHappensAtRestart) {
  for (int d = 0; d < 4; ++d) {
    std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    for (const char* node : {"node1", "node2", "node3"})
      ok("node1", {DISKSIM_BIN, "attach", id, node, "c2t" + std::to_string(d) + "d0"});
  }
  for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});
  ok("node1", {DGDCTL_BIN, "create", "blue", "1", "node1", "node2", "node3"});
  ok("node1", {SETDRIVES_BIN, "blue", "c2t0d0", "c2t1d0", "c2t2d0", "c2t3d0"});
  ok("node1", {PROBE_MDSETDB, "attach", "1", "/dev/dsk/c2t0d0s7"});
  ok("node1", {MDDRVCTL_BIN, "owner", "1", "yes"});
  EXPECT_EQ(unitcfg("node1", {"init", "blue/d10", "-t", "c2t1d0s0", "c2t3d0s0"}), "blue/d10: Trans is setup\n");
  EXPECT_EQ(unitcfg("node1", {"init", "blue/d11", "-t", "c2t2d0s0", "c2t3d0s0"}), "blue/d11: Trans is setup\n");
  const std::string lines = "blue/d10 -t c2t1d0s0 c2t3d0s0\nblue/d11 -t c2t2d0s0 c2t3d0s0\n";
  EXPECT_EQ(unitcfg("node1", {"print", "-p"}), lines);

  ok("node1", {MDDRVCTL_BIN, "owner", "1", "no"});
  take("node2");
  EXPECT_EQ(unitcfg("node2", {"print", "-p"}), lines);
  // 121600 blocks of slice 0: 2 and 256 before the log's data.
  const std::string log =
      "c2t3d0s0: Logging device for blue/d10 blue/d11\n"
      "    State: Okay         \n"
      "    Size: 121342 blocks\n";
  std::string report = unitcfg("node2", {"print"});
  EXPECT_NE(report.find(log), std::string::npos) << report;
  EXPECT_EQ(report.find("Logging device for"), report.rfind("Logging device for")) << report;
  // The log fails: its state and the repair of both units on it.
  ok("node2", {MDDRVCTL_BIN, "translog", "1/11", "herror"});
  report = unitcfg("node2", {"print"});
  EXPECT_NE(report.find("c2t3d0s0: Logging device for blue/d10 blue/d11\n"
                        "    State: Hard Error   \n"
                        "    Invoke: fsck /dev/md/blue/rdsk/d10 /dev/md/blue/rdsk/d11\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("blue/d10: Trans\n    State: Hard Error   \n    To Fix: Please refer"), std::string::npos)
      << report;
  ok("node2", {MDDRVCTL_BIN, "translog", "1/11", "okay"});

  // node2 mounts blue/d10 (by the set's name, as device binding links it);
  // a forced detach write-locks it for the request and then waits for the
  // unmount.
  ok("node2", {"/bin/ln", "-sfn", "shared/1", "/dev/md/blue"});
  ok("node2", {"/bin/mkdir", "-p", "/export/d10"});
  ok("node2", {SIMMOUNT_BIN, "mount", "/dev/md/blue/dsk/d10", "/export/d10"});
  EXPECT_EQ(unitcfg("node2", {"logdetach", "-f", "blue/d10"}),
            "blue/d10: logging device c2t3d0s0 will be detached at unmount or reboot\n");
  report = unitcfg("node2", {"print", "blue/d10"});
  EXPECT_NE(report.find("    State: Detaching    \n"), std::string::npos) << report;
  EXPECT_EQ(ok("node2", {"/usr/sbin/lockfs", "/export/d10"}), "/export/d10              unlock     \n");

  ASSERT_TRUE(cluster_->stop_node("node2"));
  ASSERT_TRUE(cluster_->start_node("node2"));
  ok("node2", {DISKSIM_BIN, "devices"});
  take("node2");
  report = unitcfg("node2", {"print", "blue/d10"});
  EXPECT_NE(report.find("    State: Detached     \n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Logging Device:"), std::string::npos) << report;
  EXPECT_EQ(unitcfg("node2", {"print", "-p"}), "blue/d10 -t c2t1d0s0\nblue/d11 -t c2t2d0s0 c2t3d0s0\n");
}

}  // namespace
