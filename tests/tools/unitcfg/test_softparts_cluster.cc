// Soft partitions in the shared set "blue" of a three-node cluster: made on
// node1 on a stripe and on a slice and written; node2 takes the set's
// replica and finds them with their data; its driver loses them and they
// are rebuilt on node2 from the watermarks on the shared disks, at the same
// offsets.
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

class SoftPartsCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"15-disks", "16-mddb", "50-dgd"}); }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
};

TEST_F(SoftPartsCluster, PartitionsTravelWithTheSetAndComeBackFromTheirWatermarksOnAnotherNode) {
  for (int d = 0; d < 3; ++d) {
    std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    for (const char* node : {"node1", "node2", "node3"})
      ok("node1", {DISKSIM_BIN, "attach", id, node, "c2t" + std::to_string(d) + "d0"});
  }
  for (const char* node : {"node1", "node2", "node3"}) {
    ok(node, {DISKSIM_BIN, "devices"});
    // The set's names of its metadevices, as device binding makes them.
    ok(node, {"/bin/ln", "-sfn", "shared/1", "/dev/md/blue"});
  }
  ok("node1", {DGDCTL_BIN, "create", "blue", "1", "node1", "node2", "node3"});
  ok("node1", {SETDRIVES_BIN, "blue", "c2t0d0", "c2t1d0", "c2t2d0"});
  ok("node1", {PROBE_MDSETDB, "attach", "1", "/dev/dsk/c2t0d0s7"});
  ok("node1", {MDDRVCTL_BIN, "owner", "1", "yes"});
  ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "1", "c2t1d0s0"});
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d20", "-p", "blue/d10", "1m"}),
            "blue/d20: Soft Partition is setup\n");
  ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d21", "-p", "c2t2d0s0", "-o", "300", "-b", "100"});
  ok("node1", {UNITCFG_BIN, "-s", "blue", "attach", "blue/d21", "50b"});
  ok("node1", {PROBE_MDUNIT, "write", "/dev/md/shared/1/rdsk/d20", "4096", "on the stripe"});
  ok("node1", {PROBE_MDUNIT, "write", "/dev/md/shared/1/rdsk/d21", "51200", "in the grown part"});
  const std::string lines =
      "blue/d20 -p blue/d10 -o 1 -b 2048 \n"
      "blue/d10 1 1 c2t1d0s0\n"
      "blue/d21 -p c2t2d0s0 -o 300 -b 150 \n";
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);

  ok("node1", {MDDRVCTL_BIN, "owner", "1", "no"});
  ok("node2", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", "/dev/md/shared/1/rdsk/d21", "51200", "17"}), "in the grown part\n");

  // node2's driver forgets both; the watermarks on the shared disks, named
  // with the set, bring them back with their extents where they were.
  ok("node2", {MDDRVCTL_BIN, "unit", "1/20", "none"});
  ok("node2", {MDDRVCTL_BIN, "unit", "1/21", "none"});
  for (const char* comp : {"blue/d10", "c2t2d0s0"}) {
    std::string out = ok("node2", {"/bin/sh", "-c",
                                   std::string("printf 'yes\\n' | ") + UNITCFG_BIN + " -s blue recover " + comp + " -d"});
    EXPECT_NE(out.find(std::string(comp) + ": Soft Partitions recovered from device.\n"), std::string::npos) << out;
  }
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), lines);
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", "/dev/md/shared/1/rdsk/d20", "4096", "13"}), "on the stripe\n");
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", "/dev/md/shared/1/rdsk/d21", "51200", "17"}), "in the grown part\n");
}

}  // namespace
