// A stripe of three rows on shared disks of a three-node cluster: made in
// the shared set "blue" on node1, read on node2 after node2 takes the set's
// replica, which carries the set's units.
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

class UnitsCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"15-disks", "16-mddb", "50-dgd"}); }
  // Hides the base's ok so that the calls in the test can leave out the last argument. The call
  // inside must therefore name the base class.
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
};

TEST_F(UnitsCluster, AStripeMadeOnOneNodeIsReadOnTheNodeThatTakesTheSet) {
  // A disk is created once and attached to all three nodes under the same name, c2t0d0 to c2t3d0,
  // so they share its contents. The printed id loses its newline before it is used as an argument.
  for (int d = 0; d < 4; ++d) {
    std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    for (const char* node : {"node1", "node2", "node3"})
      ok("node1", {DISKSIM_BIN, "attach", id, node, "c2t" + std::to_string(d) + "d0"});
  }
  for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});
  ok("node1", {DGDCTL_BIN, "create", "blue", "1", "node1", "node2", "node3"});
  ok("node1", {SETDRIVES_BIN, "blue", "c2t0d0", "c2t1d0", "c2t2d0", "c2t3d0"});
  // Slice 7 of the first disk holds the set's replica, which leaves the other three disks for the
  // stripe's rows.
  ok("node1", {PROBE_MDSETDB, "attach", "1", "/dev/dsk/c2t0d0s7"});
  ok("node1", {MDDRVCTL_BIN, "owner", "1", "yes"});
  // Three rows of one slice, so the words after the 3 are pairs of a width and a slice.
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "3", "1", "c2t1d0s0", "1", "c2t2d0s0", "1",
                         "c2t3d0s0"}),
            "blue/d10: Concat/Stripe is setup\n");
  const std::string lines = "blue/d10 3 1 c2t1d0s0 \\\n\t 1 c2t2d0s0 \\\n\t 1 c2t3d0s0\n";
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);

  // node1 gives up the set before node2 takes it from the same replica slice.
  ok("node1", {MDDRVCTL_BIN, "owner", "1", "no"});
  ok("node2", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);
  std::string report = ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "blue/d10"});
  // 364800 is three times 121600: the rows lie on disks of equal size and their blocks add up.
  EXPECT_NE(report.find("    Size: 364800 blocks\n"), std::string::npos) << report;
}

}  // namespace
