// globalize -a on a three-node cluster under the framework: the other
// nodes get the command through the command proxy, in node-list order, and
// this node converts at its own place in that order. The other nodes' copy
// of globalize is replaced by a recorder of its argument vector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kGlobalize[] = "/usr/sbin/globalize";
const char kRecorder[] =
    "cat > /usr/sbin/.globalize.new <<'EOF'\n"
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$@\" > /run/globalize.argv\n"
    "echo \"recorded on $(uname -n)\"\n"
    "EOF\n"
    "chmod 755 /usr/sbin/.globalize.new && mv -f /usr/sbin/.globalize.new /usr/sbin/globalize\n";

class GlobalizeAllNodes : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "55-dgadm",
          "57-globalize"});
    for (int d = 0; d < 2; ++d) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      for (const char* node : {"node1", "node2", "node3"}) ok("node1", {DISKSIM_BIN, "attach", id, node, drive(d)});
    }
    for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1", "node2", "node3"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", drive(0), drive(1)});
  }
  static std::string drive(int d) { return "c2t" + std::to_string(d) + "d0"; }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  void record_on(const std::string& node) { ok(node, {"sh", "-c", kRecorder}); }
  std::string recorded(const std::string& node) {
    auto r = exec(node, {"cat", "/run/globalize.argv"});
    return r.status == 0 ? r.out : "(nothing recorded)";
  }
};

TEST_F(GlobalizeAllNodes, TheOtherNodesGetTheCommandInListOrderAroundTheLocalRun) {
  record_on("node1");
  record_on("node3");
  auto r = exec("node2", {kGlobalize, "-a", "-v", "-s", "blue"}, 240000);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* node : {"node1", "node3"}) EXPECT_EQ(recorded(node), "/usr/sbin/globalize\n-v\n-s\nblue\n") << node;
  // node1 first, then node2's own conversion, then node3.
  size_t to1 = r.out.find("Proxy command to: node1\nrecorded on node1\n");
  size_t here = r.out.find("    /usr/sbin/dgadm -s blue -C take\n");
  size_t to3 = r.out.find("Proxy command to: node3\nrecorded on node3\n");
  ASSERT_NE(to1, std::string::npos) << r.out;
  ASSERT_NE(here, std::string::npos) << r.out;
  ASSERT_NE(to3, std::string::npos) << r.out;
  EXPECT_LT(to1, here);
  EXPECT_LT(here, to3);
  EXPECT_THAT(ok("node2", {"/usr/sbin/dgadm", "-s", "blue"}), Not(HasSubstr("c2t")));
}

TEST_F(GlobalizeAllNodes, WithoutVerboseOrASetOnlyTheCommandTravels) {
  record_on("node2");
  record_on("node3");
  auto r = exec("node1", {kGlobalize, "-a"}, 240000);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* node : {"node2", "node3"}) EXPECT_EQ(recorded(node), "/usr/sbin/globalize\n") << node;
}

TEST_F(GlobalizeAllNodes, EveryNodeConvertsAndJoinsTheService) {
  ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
  ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "2", drive(0) + "s0", drive(1) + "s0"});
  ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
  auto r = exec("node1", {kGlobalize, "-a", "-v", "-s", "blue"}, 240000);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // node1 made the service; the others joined it.
  size_t made = r.out.find("... Creating DCS service\n");
  size_t joined2 = r.out.find("Proxy command to: node2\n");
  size_t joined3 = r.out.find("Proxy command to: node3\n");
  ASSERT_NE(made, std::string::npos) << r.out;
  ASSERT_NE(joined2, std::string::npos) << r.out;
  ASSERT_NE(joined3, std::string::npos) << r.out;
  EXPECT_LT(made, joined2);
  EXPECT_LT(joined2, joined3);
  EXPECT_NE(r.out.find("... Adding host to DCS service\n", joined2), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("... Adding host to DCS service\n", joined3), std::string::npos) << r.out;
  const std::string services = ok("node3", {KXADM_BIN, "show", "services", "plx"});
  EXPECT_THAT(services, HasSubstr("  nodes node1 node2 node3\n"));
  for (const char* node : {"node1", "node2", "node3"})
    EXPECT_THAT(ok(node, {"/usr/sbin/dgadm", "-s", "blue"}), Not(HasSubstr("c2t"))) << node;
}

// The proxy reports a node it could not reach with exit status 0 and the
// text "rpc failure": that is a failure of the run, not a success.
TEST_F(GlobalizeAllNodes, ANodeTheProxyCannotReachFailsTheRun) {
  record_on("node1");
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  auto r = exec("node2", {kGlobalize, "-a", "-s", "blue"}, 240000);
  ASSERT_TRUE(cluster_->heal("node3")) << cluster_->error();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("rpc failure"));
  EXPECT_THAT(r.out, HasSubstr("Proxy of globalize failed on node node3\n"));
  EXPECT_EQ(recorded("node1"), "/usr/sbin/globalize\n-s\nblue\n");
}

// A remote run that fails stops the loop: the nodes after it are not asked.
TEST_F(GlobalizeAllNodes, ARemoteFailureStopsTheLoop) {
  ok("node1", {"sh", "-c", "printf '#!/bin/sh\\necho refused\\nexit 1\\n' > /usr/sbin/.g && chmod 755 /usr/sbin/.g && "
                           "mv -f /usr/sbin/.g /usr/sbin/globalize"});
  record_on("node3");
  auto r = exec("node2", {kGlobalize, "-a", "-s", "blue"}, 240000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Proxy command to: node1\nrefused\nProxy of globalize failed on node node1\n"));
  EXPECT_EQ(recorded("node3"), "(nothing recorded)");
  EXPECT_THAT(r.out, Not(HasSubstr("dgadm -s blue -C take")));
}

}  // namespace
