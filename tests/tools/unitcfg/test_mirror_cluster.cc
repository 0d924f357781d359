// A two-way mirror of stripes on shared disks of a three-node cluster: made
// in the shared set "blue" on node1, one submirror failed, its component
// replaced and filled again, and the mirror read on node2 after node2 takes
// the set, whose replica carries the units, their states and their resync
// jobs, which node3 finishes when it takes the set in turn.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "booted_cluster.h"

namespace {

class MirrorCluster : public mdtest::BootedCluster {
 protected:
  // The plug-in and the node daemon bind the set's device trees, through
  // which the library measures the submirrors.
  void SetUp() override { boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd"}); }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  std::string report(const std::string& node) { return ok(node, {UNITCFG_BIN, "-s", "blue", "print", "blue/d20"}); }
  // The report once the mirror's resync has ended (within a minute).
  std::string settled(const std::string& node) {
    std::string r;
    for (int i = 0; i < 600; ++i) {
      r = report(node);
      if (r.find("Resync in progress") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  }
  std::string unit_path(int node) {
    std::string path = "/global/.devices/node@";
    path += std::to_string(node);
    path += "/dev/md/shared/1/rdsk/d20";
    return path;
  }
};

TEST_F(MirrorCluster, AFailedSubmirrorIsRepairedAndTheMirrorIsReadOnTheNodeThatTakesTheSet) {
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
  ok("node1", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "node2", "node3", "--prop", "index=1", "--prop",
               "state=commit"});
  ok("node1", {PROBE_PLXCALL, "bindall"});
  ok("node1", {MDDRVCTL_BIN, "pace", "1000000"});
  ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "1", "c2t1d0s0"});
  ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d11", "1", "1", "c2t2d0s0"});
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d20", "-m", "blue/d10"}), "blue/d20: Mirror is setup\n");
  ok("node1", {PROBE_MDUNIT, "write", unit_path(1), "1000000", "written before the attach"});
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "attach", "blue/d20", "blue/d11"}),
            "blue/d20: submirror blue/d11 is attached\n");
  std::string r = settled("node1");
  EXPECT_NE(r.find("    Submirror 1: blue/d11\n      State: Okay"), std::string::npos) << r;

  // d10's slice fails; the other copy serves, and the repair is advised.
  ok("node1", {MDDRVCTL_BIN, "fail", "1/10", "0"});
  r = report("node1");
  EXPECT_NE(r.find("    Submirror 0: blue/d10\n      State: Needs maintenance"), std::string::npos) << r;
  EXPECT_NE(r.find("    Invoke: swapcomp blue/d20 c2t1d0s0 <new device>\n"), std::string::npos) << r;
  ok("node1", {PROBE_MDUNIT, "write", unit_path(1), "2000000", "written while d10 is out"});
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "replace", "blue/d20", "c2t1d0s0", "c2t3d0s0"}),
            "blue/d20: device c2t1d0s0 is replaced with c2t3d0s0\n");
  r = settled("node1");
  EXPECT_NE(r.find("    Submirror 0: blue/d10\n      State: Okay"), std::string::npos) << r;
  EXPECT_EQ(r.find("Invoke"), std::string::npos) << r;

  ok("node1", {MDDRVCTL_BIN, "owner", "1", "no"});
  ok("node2", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}),
            "blue/d20 -m blue/d10 blue/d11 1\nblue/d10 1 1 c2t3d0s0\nblue/d11 1 1 c2t2d0s0\n");
  // With d11 offline, node2 reads the repaired copy: the resync filled it.
  EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "offline", "blue/d20", "blue/d11"}),
            "blue/d20: submirror blue/d11 is offlined\n");
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", unit_path(2), "1000000", "25"}), "written before the attach\n");
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", unit_path(2), "2000000", "24"}), "written while d10 is out\n");

  // A resync stopped half-way on node2 goes on where node3 takes the set:
  // its job travels in the set's replica.
  ok("node2", {MDDRVCTL_BIN, "pace", "stop"});
  ok("node2", {UNITCFG_BIN, "-s", "blue", "online", "blue/d20", "blue/d11"});
  r = report("node2");
  EXPECT_NE(r.find("    Resync in progress: 0 % done\n"), std::string::npos) << r;
  ok("node2", {MDDRVCTL_BIN, "owner", "1", "no"});
  ok("node3", {MDDRVCTL_BIN, "pace", "1000000"});
  ok("node3", {PROBE_MDSETDB, "take", "1", "/dev/dsk/c2t0d0s7"});
  r = settled("node3");
  EXPECT_NE(r.find("    Submirror 1: blue/d11\n      State: Okay"), std::string::npos) << r;
  EXPECT_EQ(r.find("Resync in progress"), std::string::npos) << r;
}

}  // namespace
