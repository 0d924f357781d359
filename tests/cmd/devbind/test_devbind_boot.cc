// devbind as a node's boot runs it (its unit's command line, after the
// framework, the node daemon and svcclean): a node comes up with the device
// trees of the sets registered while it was down, and a binding that fails
// is reported in the node's log without keeping the node down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "plx_testnode.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using plxtest::kKxadm;

class DevbindAtBoot : public plxtest::ClusterTest {
 protected:
  void SetUp() override { boot({"20-plugin", "30-cluster-member", "40-nodeproxyd", "65-devbind"}, 2); }

  std::string link(const std::string& node, const std::string& path) {
    auto r = exec(node, {"/bin/readlink", path});
    return r.status == 0 ? r.out : "(none)\n";
  }

  std::string log(const std::string& node) { return plxtest::read_file(options_.dir + "/logs/" + node + ".log"); }
};

TEST_F(DevbindAtBoot, ANodeBootsWithTheTreesOfTheSetsRegisteredMeanwhile) {
  for (const char* node : {"node1", "node2"}) {
    EXPECT_EQ(link(node, "/dev/md/shared"),
              std::string("../../global/.devices/node@") + (node[4]) + "/dev/md/shared\n") << node;
    EXPECT_EQ(link(node, "/dev/md/blue"), "(none)\n") << node;
  }
  ASSERT_TRUE(cluster_->crash_node("node2")) << cluster_->error();
  ok("node1", {kKxadm, "service", "add", "plx", "blue", "node1", "node2", "--prop", "index=1", "--prop", "state=commit"});
  ok("node1", {kKxadm, "service", "add", "plx", "red", "node1", "node2", "--prop", "index=4", "--prop", "state=commit"});
  ASSERT_TRUE(cluster_->start_node("node2")) << cluster_->error();

  // Nothing ran on node2 since its boot but the hooks.
  EXPECT_EQ(link("node2", "/dev/md/shared"), "../../global/.devices/node@2/dev/md/shared\n");
  EXPECT_EQ(link("node2", "/dev/md/blue"), "shared/1\n");
  EXPECT_EQ(link("node2", "/dev/md/red"), "shared/4\n");
  EXPECT_EQ(link("node1", "/dev/md/blue"), "(none)\n") << "node1 did not boot again";
  EXPECT_THAT(log("node2"), HasSubstr("-- boot hook 65-devbind\n"));
  EXPECT_THAT(log("node2"), Not(HasSubstr("devbind: exit status")));
}

TEST_F(DevbindAtBoot, AFailedBindingIsLoggedAndTheNodeStillBoots) {
  // The plug-in removed on node2's root disk: devbind cannot bind it there.
  ok("node2", {"/bin/rm", "-f", "/usr/lib/lvm/libplx_kx.so"});
  ok("node1", {kKxadm, "service", "add", "plx", "blue", "node1", "node2", "--prop", "index=1", "--prop", "state=commit"});
  ASSERT_TRUE(cluster_->stop_node("node2")) << cluster_->error();
  ASSERT_TRUE(cluster_->start_node("node2")) << cluster_->error();
  EXPECT_THAT(log("node2"), HasSubstr("devbind: exit status 255\n"));
  EXPECT_EQ(link("node2", "/dev/md/blue"), "(none)\n");
  // The node is up and answers: the boot went on past the failed step.
  ok("node1", {"/usr/sbin/rpcinfo", "-T", "tcp", "node2", "100281", "1"});
}

}  // namespace
