// globalize -a on three nodes while one of them is cut off from the others
// but still listed online by the framework: the run fails at that node, and
// once the node is back a second run converts it too, leaving no node with
// a service half done. On the cluster engine the cut node is soon down,
// and the first run leaves it out instead.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kGlobalize[] = "/usr/sbin/globalize";
const char* const kNodes[] = {"node1", "node2", "node3"};

class GlobalizeCutOff : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "55-dgadm",
          "57-globalize", "60-svcclean"});
    for (int d = 0; d < 3; ++d) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      for (const char* node : kNodes) ok("node1", {DISKSIM_BIN, "attach", id, node, drive(d)});
      ids_.push_back(id);
    }
    for (const char* node : kNodes) ok(node, {DISKSIM_BIN, "devices"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1", "node2", "node3"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", drive(0), drive(1), drive(2)});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/hsp001", drive(2) + "s0"});
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "2", drive(0) + "s0", drive(1) + "s0", "-h",
                 "blue/hsp001"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
  }
  // Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
  static std::string drive(int d) {
    std::string name = "c2t";
    name += std::to_string(d);
    name += "d0";
    return name;
  }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  // The set's drives as node's own set record names them.
  void expect_did_drives(const std::string& node) {
    const std::string set = ok(node, {"/usr/sbin/dgadm", "-s", "blue"});
    EXPECT_THAT(set, Not(HasSubstr("c2t"))) << node;
    for (const std::string& id : ids_) EXPECT_THAT(set, HasSubstr("  d" + id + " ")) << node << "\n" << set;
  }
  bool on_engine() const { return options_.framework == "corosync"; }
  // Waits until node1's framework lists node3 up or down and the others up
  // ("node ID NAME up|down"): the engine's membership has settled.
  void wait_listed(bool node3_up) {
    const std::string want[] = {" node1 up ", " node2 up ", node3_up ? " node3 up " : " node3 down "};
    for (int waited = 0;; waited += 100) {
      std::string nodes = ok("node1", {KXADM_BIN, "show", "nodes"});
      bool all = true;
      for (const auto& w : want) all = all && nodes.find(w) != std::string::npos;
      if (all) return;
      ASSERT_LT(waited, 20000) << "node3 not listed " << (node3_up ? "up" : "down") << " beside the others\n"
                               << nodes;
      usleep(100000);
    }
  }
  std::vector<std::string> ids_;
};

TEST_F(GlobalizeCutOff, TheRunFailsAtTheNodeAndASecondRunOnceHealedConvertsIt) {
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  EXPECT_THAT(ok("node1", {KXADM_BIN, "show", "nodes"}), HasSubstr("node3"));
  // A cut changes no status on the file-backed framework: the node is listed
  // online and cannot be reached. The engine soon has it down, and a run
  // leaves it out.
  if (on_engine()) wait_listed(false);
  auto cut = exec("node1", {kGlobalize, "-a", "-v", "-s", "blue"}, 240000);
  if (on_engine()) {
    EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
    EXPECT_THAT(cut.out, Not(HasSubstr("node3")));
  } else {
    EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    EXPECT_THAT(cut.out, HasSubstr("Proxy command to: node3\nrpc failure"));
    EXPECT_THAT(cut.out, HasSubstr("Proxy of globalize failed on node node3\n"));
  }
  // The nodes before it were converted; the cut-off one was not reached.
  expect_did_drives("node1");
  expect_did_drives("node2");
  ASSERT_TRUE(cluster_->heal("node3")) << cluster_->error();
  if (on_engine()) wait_listed(true);
  const std::string ctd0 = drive(0);
  EXPECT_THAT(ok("node3", {"/usr/sbin/dgadm", "-s", "blue"}), HasSubstr("  " + ctd0 + " "));

  auto healed = exec("node1", {kGlobalize, "-a", "-v", "-s", "blue"}, 240000);
  ASSERT_EQ(healed.status, 0) << healed.out << healed.err;
  // node1 and node2 find their part done; node3 converts its drive records.
  size_t to3 = healed.out.find("Proxy command to: node3\n");
  ASSERT_NE(to3, std::string::npos) << healed.out;
  EXPECT_THAT(healed.out.substr(0, to3), Not(HasSubstr(" --> ")));
  EXPECT_THAT(healed.out.substr(0, to3), Not(HasSubstr("swapcomp")));
  EXPECT_THAT(healed.out.substr(to3), HasSubstr("      " + ctd0 + " --> /dev/did/rdsk/d" + ids_[0]));
  for (const char* node : kNodes) {
    expect_did_drives(node);
    EXPECT_EQ(ok(node, {"/usr/sbin/svcclean", "-c"}), "") << node;
  }
  const std::string services = ok("node2", {KXADM_BIN, "show", "services", "plx"});
  EXPECT_THAT(services, HasSubstr("service plx blue offline\n  nodes node1 node2 node3\n"));
  EXPECT_THAT(services, HasSubstr("property state=commit\n"));

  // The units are on the did names, and node3 can take the set and use them.
  ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
  ok("node3", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
  const std::string units = ok("node3", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  EXPECT_EQ(units, "blue/hsp001 d" + ids_[2] + "s0\nblue/d10 1 2 d" + ids_[0] + "s0 d" + ids_[1] +
                       "s0 -i 32b -h blue/hsp001\n");
}

}  // namespace
