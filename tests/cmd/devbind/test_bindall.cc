// Binding the device trees on every node of a three-node cluster, with one
// node's binding failing and one node's daemon gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "plx_testnode.h"

namespace {

using ::testing::HasSubstr;
using plxtest::kKxadm;
using plxtest::kPlxcall;

class BindAll : public plxtest::ClusterTest {
 protected:
  void SetUp() override {
    start(3);
    for (auto [set, index] : {std::pair{"blue", "1"}, std::pair{"red", "2"}})
      ok("node1", {kKxadm, "service", "add", "plx", set, "node1", "node2", "node3", "--prop",
                   std::string("index=") + index, "--prop", "state=commit"});
  }

  std::string link(const std::string& node, const std::string& path) {
    auto r = exec(node, {"/bin/readlink", path});
    return r.status == 0 ? r.out : "(none)\n";
  }

  std::string record(const mdsim::ExecResult& r, int i) {
    return plxtest::reported(r.err, "record " + std::to_string(i) + ": err_number");
  }
};

TEST_F(BindAll, EveryNodeGetsItsSharedLinkAndTheSetLinks) {
  auto r = exec("node1", {kPlxcall, "bindall"});
  EXPECT_EQ(plxtest::reported(r.err, "result"), "0") << r.err;
  EXPECT_THAT(r.err, HasSubstr("record 0: err_number=0 exit_status=0 host=node1 text=No Error\n"));
  EXPECT_THAT(r.err, HasSubstr("record 1: err_number=0 exit_status=0 host=node2 text=No Error\n"));
  EXPECT_THAT(r.err, HasSubstr("record 2: err_number=0 exit_status=0 host=node3 text=No Error\n"));
  for (int id = 1; id <= 3; ++id) {
    std::string node = "node" + std::to_string(id);
    EXPECT_EQ(link(node, "/dev/md/shared"), "../../global/.devices/node@" + std::to_string(id) + "/dev/md/shared\n");
    EXPECT_EQ(link(node, "/dev/md/blue"), "shared/1\n");
    EXPECT_EQ(link(node, "/dev/md/red"), "shared/2\n");
  }
  // Every link leads to a real directory on every node: the shared link into
  // the node's own part of the global namespace, the set links into the sets'
  // trees there once the driver has made them.
  for (int id = 1; id <= 3; ++id) {
    std::string node = "node" + std::to_string(id), part = "/global/.devices/node@" + std::to_string(id);
    ok(node, {"/bin/test", "-d", "/dev/md/shared"});
    ok(node, {PLXTEST_MDTREE});
    EXPECT_EQ(ok(node, {"/bin/readlink", "-e", "/dev/md/blue"}), part + "/dev/md/shared/1\n");
    EXPECT_EQ(ok(node, {"/bin/readlink", "-e", "/dev/md/red/rdsk/d10"}), part + "/dev/md/shared/2/rdsk/d10\n");
    ok(node, {"/bin/test", "-c", "/dev/md/red/rdsk/d10"});
    ok(node, {"/bin/test", "-b", "/dev/md/blue/dsk/d0"});
  }
  // Each node sees every other node's part at the same path, and writes
  // only its own.
  ok("node1", {"/bin/mkdir", "/dev/md/blue/from-node1"});
  ok("node2", {"/bin/test", "-d", "/global/.devices/node@1/dev/md/shared/1/from-node1"});
  ok("node3", {"/bin/test", "-c", "/global/.devices/node@1/dev/md/shared/2/rdsk/d10"});
  EXPECT_NE(exec("node2", {"/bin/test", "-e", "/dev/md/blue/from-node1"}).status, 0);
  auto refused = exec("node2", {"/bin/mkdir", "/global/.devices/node@1/dev/md/shared/1/from-node2"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("Read-only file system"));
}

TEST_F(BindAll, FailingNodeIsReportedAndStoppedDaemonCountsAsBound) {
  ok("node2", {"/bin/mkdir", "-p", "/dev/md/shared/busy"});
  auto r = exec("node1", {kPlxcall, "bindall"});
  EXPECT_EQ(plxtest::reported(r.err, "result"), "1");
  EXPECT_THAT(r.err, HasSubstr("record 0: err_number=0 exit_status=0 host=node1 text=No Error\n"));
  EXPECT_THAT(r.err, HasSubstr("record 1: err_number=-4 exit_status=-4 host=node2 "
                               "text=cannot convert local diskset to global\n"));
  EXPECT_THAT(r.err, HasSubstr("record 2: err_number=0 exit_status=0 host=node3 text=No Error\n"));
  EXPECT_EQ(link("node2", "/dev/md/blue"), "(none)\n");
  EXPECT_EQ(link("node3", "/dev/md/blue"), "shared/1\n");

  // devbind on node2, run there through the proxy, fails the same way.
  auto proxied = exec("node1", {kPlxcall, "proxy", "node2", "devbind"});
  EXPECT_EQ(proxied.out, "Proxy command to: node2\n");
  EXPECT_EQ(plxtest::reported(proxied.err, "exit_status"), "255");

  // Without node3's daemon no client can be made for it: its record stays
  // clear, and only node2 fails.
  kill_for_good("node3", "rpc.nodeproxyd");
  ok("node1", {kKxadm, "service", "add", "plx", "green", "node1", "--prop", "index=3"});
  r = exec("node1", {kPlxcall, "bindall"});
  EXPECT_EQ(plxtest::reported(r.err, "result"), "1");
  EXPECT_THAT(r.err, HasSubstr("node3: RPC: "));
  EXPECT_THAT(r.err, HasSubstr("record 2: err_number=0 exit_status=0 host=(null) text=(null)\n"));
  EXPECT_EQ(record(r, 1), "-4 exit_status=-4 host=node2 text=cannot convert local diskset to global");
  EXPECT_EQ(link("node1", "/dev/md/green"), "shared/3\n");
  EXPECT_EQ(link("node3", "/dev/md/green"), "(none)\n");
}

// Later rounds in one process go over the connections kept from the first:
// their replies carry each node's result as the first round's did, a node
// whose daemon was restarted in between is still bound, and a node's
// failure that is mended shows in the next round.
TEST_F(BindAll, RoundsInOneProcessReuseConnectionsAndFollowRestarts) {
  ok("node2", {"/bin/mkdir", "-p", "/dev/md/shared/busy"});
  const std::string restart_node3 = std::string("!") + kPlxcall +
                                    " proxy node3 /bin/sh -c 'kill -9 $PPID' >/dev/null 2>&1; "
                                    "i=0; until rpcinfo -T tcp node3 100281 1 >/dev/null 2>&1; do "
                                    "i=$((i+1)); [ $i -lt 400 ] || exit 1; sleep 0.05; done";
  const std::string mend_node2 = std::string("!") + kPlxcall + " proxy node2 /bin/rmdir /dev/md/shared/busy >/dev/null 2>&1";
  // A proxied command after a round goes over the same kept connection.
  auto r = exec("node1", {kPlxcall, "bindall-steps", "bindall", "bindall", restart_node3, "bindall", mend_node2,
                          "bindall", "@node2 echo after"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ok1 = "record 0: err_number=0 exit_status=0 host=node1 text=No Error\n";
  const std::string ok3 = "record 2: err_number=0 exit_status=0 host=node3 text=No Error\n";
  const std::string busy = ok1 +
                           "record 1: err_number=-4 exit_status=-4 host=node2 "
                           "text=cannot convert local diskset to global\n" +
                           ok3 + "result=1\n";
  const std::string fine = ok1 + "record 1: err_number=0 exit_status=0 host=node2 text=No Error\n" + ok3 + "result=0\n";
  EXPECT_EQ(r.err, "round 1\n" + busy + "round 2\n" + busy + "round 3\n" + busy + "round 4\n" + fine +
                       "exit_status=0\n");
  EXPECT_EQ(r.out, "Proxy command to: node2\nafter\n");
  EXPECT_EQ(link("node2", "/dev/md/blue"), "shared/1\n");
}

TEST_F(BindAll, NodeCutOffFromTheClusterCountsAsBound) {
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  auto r = exec("node1", {kPlxcall, "bindall"});
  EXPECT_EQ(plxtest::reported(r.err, "result"), "0") << r.err;
  EXPECT_THAT(r.err, HasSubstr("record 2: err_number=0 exit_status=0 host=(null) text=(null)\n"));
  EXPECT_EQ(link("node2", "/dev/md/red"), "shared/2\n");
}

}  // namespace
