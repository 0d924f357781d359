// A RAID-5 of four columns on shared disks of a three-node cluster: made in
// the shared set "blue" on node1 and initialised by node1's resync worker,
// written, one column failed and replaced, the replacement resynced; node2
// takes the set's replica and reads the same bytes through the RAID.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "booted_cluster.h"

namespace {

class RaidCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"15-disks", "16-mddb", "50-dgd"}); }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  // The long report once it says the state, or the last one.
  std::string wait_for(const std::string& node, const std::string& state) {
    std::string report;
    for (int i = 0; i < 300; ++i) {
      report = ok(node, {UNITCFG_BIN, "-s", "blue", "print", "blue/d20"});
      if (report.find("    State: " + state) != std::string::npos &&
          report.find("in progress") == std::string::npos)
        return report;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return report;
  }
};

TEST_F(RaidCluster, ARaidResyncedOnOneNodeIsReadOnTheNodeThatTakesTheSet) {
  for (int d = 0; d < 6; ++d) {
    std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "8M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    for (const char* node : {"node1", "node2", "node3"})
      ok("node1", {DISKSIM_BIN, "attach", id, node, "c2t" + std::to_string(d) + "d0"});
  }
  for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});
  ok("node1", {DGDCTL_BIN, "create", "blue", "1", "node1", "node2", "node3"});
  ok("node1", {SETDRIVES_BIN, "blue", "c2t0d0", "c2t1d0", "c2t2d0", "c2t3d0", "c2t4d0", "c2t5d0"});
  ok("node1", {PROBE_MDSETDB, "attach", "1", "/dev/dsk/c2t0d0s7"});
  ok("node1", {MDDRVCTL_BIN, "owner", "1", "yes"});
  for (const char* node : {"node1", "node2"}) ok(node, {MDDRVCTL_BIN, "pace", "200000"});
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d20", "-r", "c2t1d0s0", "c2t2d0s0", "c2t3d0s0",
                         "c2t4d0s0"}),
            "blue/d20: RAID is setup\n");
  std::string report = wait_for("node1", "Okay");
  ASSERT_NE(report.find("    State: Okay"), std::string::npos) << report;

  const std::string dev1 = "/dev/md/shared/1/rdsk/d20";
  ok("node1", {PROBE_MDUNIT, "write", dev1, "0", "first row of blue/d20"});
  ok("node1", {PROBE_MDUNIT, "write", dev1, "1000000", "far into the unit"});
  ok("node1", {MDDRVCTL_BIN, "fail", "1/20", "1"});
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "replace", "blue/d20", "c2t2d0s0", "c2t5d0s0"}),
            "blue/d20: device c2t2d0s0 is replaced with c2t5d0s0\n");
  report = wait_for("node1", "Okay");
  ASSERT_NE(report.find("    State: Okay"), std::string::npos) << report;
  EXPECT_NE(report.find("c2t5d0s0"), std::string::npos) << report;
  // Column 2 fails too: what the unit reads now comes through the new one.
  ok("node1", {MDDRVCTL_BIN, "fail", "1/20", "2"});
  const std::string lines = "blue/d20 -r c2t1d0s0 c2t5d0s0 c2t3d0s0 c2t4d0s0 -k -i 32b\n";
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);

  ok("node1", {MDDRVCTL_BIN, "owner", "1", "no"});
  ok("node2", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);
  report = ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "blue/d20"});
  EXPECT_NE(report.find("    State: Needs Maintenance \n    Invoke: swapcomp blue/d20 c2t3d0s0 <new device>\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", dev1, "0", "21"}), "first row of blue/d20\n");
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", dev1, "1000000", "17"}), "far into the unit\n");
}

}  // namespace
