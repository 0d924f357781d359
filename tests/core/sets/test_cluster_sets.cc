// Disk sets across the set daemons of a simulated cluster: a set made on
// three hosts, and a host cut off while the set is deleted.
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
using ::testing::Not;
namespace fs = std::filesystem;

class ClusterSets : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dgdcluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    // Only the set daemon's boot hook is needed here.
    fs::create_directories(top_ + "/hooks");
    fs::create_symlink(std::string(DGDTEST_SOURCE_DIR) + "/platform/sim/boot.d/50-dgd", top_ + "/hooks/50-dgd");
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
  mdsim::ExecResult dgdctl(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), DGDCTL_BIN);
    return cluster_->exec(node, args);
  }
  // Runs argv on node and expects it to succeed; its standard output.
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    auto r = cluster_->exec(node, argv);
    EXPECT_EQ(r.status, 0) << node << ": " << argv[0] << ": " << r.err;
    return r.out;
  }
  // What an administrator looks at on node: its local replicas, their
  // location file and boot entries, and the sets its daemon knows.
  std::string local_set(const std::string& node) {
    return ok(node, {MDDBADM_BIN, "list"}) + ok(node, {"cat", "/etc/lvm/mddb.cf"}) +
           ok(node, {"grep", "mddb_bootlist", "/etc/system"});
  }

  std::string top_;
  std::unique_ptr<mdsim::Cluster> cluster_;
};

TEST_F(ClusterSets, SetOnThreeHostsAndAHostCutOff) {
  auto made = dgdctl("node1", {"create", "blue", "1", "node1", "node2", "node3"});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* host : {"node1", "node2", "node3"}) {
    auto shown = dgdctl("node2", {"show", host});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("blue         number 1  generation 2  ok  hosts: 0:node1 1:node2 2:node3"))
        << host;
  }
  // A second set by that number is refused by the first host.
  auto again = dgdctl("node2", {"create", "red", "1", "node2", "node1"});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("already has a set numbered 1"));

  // node3 cut off: the lock goes ahead without it, the deletion fails there.
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  auto gone = dgdctl("node1", {"delete", "blue", "node1", "node2", "node3"});
  EXPECT_NE(gone.status, 0);
  EXPECT_THAT(gone.err, HasSubstr("node3"));
  EXPECT_THAT(gone.err, Not(HasSubstr("lock")));
  EXPECT_THAT(dgdctl("node1", {"show"}).out, Not(HasSubstr("blue")));
  EXPECT_THAT(dgdctl("node1", {"show", "node2"}).out, Not(HasSubstr("blue")));
  ASSERT_TRUE(cluster_->heal("node3")) << cluster_->error();
  EXPECT_THAT(dgdctl("node1", {"show", "node3"}).out, HasSubstr("blue"));
}

TEST_F(ClusterSets, RebootedHostKeepsTheSetAndItsLocalReplicas) {
  auto made = dgdctl("node1", {"create", "blue", "1", "node1", "node2", "node3"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string blue = "blue         number 1  generation 2  ok  hosts: 0:node1 1:node2 2:node3";
  std::string local = local_set("node2");
  ASSERT_THAT(local, HasSubstr("c0t0d0s7"));
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "clean stop");
    ASSERT_TRUE(crash ? cluster_->crash_node("node2") : cluster_->stop_node("node2")) << cluster_->error();
    EXPECT_NE(dgdctl("node1", {"show", "node2"}).status, 0);
    ASSERT_TRUE(cluster_->start_node("node2")) << cluster_->error();
    EXPECT_EQ(local_set("node2"), local);
    EXPECT_THAT(ok("node2", {DGDCTL_BIN, "show"}), HasSubstr(blue));
    EXPECT_THAT(ok("node1", {DGDCTL_BIN, "show", "node2"}), HasSubstr(blue));
  }
  // A reinstalled host has local replicas made afresh, and no set.
  ASSERT_TRUE(cluster_->crash_node("node2")) << cluster_->error();
  ASSERT_TRUE(cluster_->start_node("node2", true)) << cluster_->error();
  EXPECT_THAT(local_set("node2"), HasSubstr("c0t0d0s7"));
  EXPECT_THAT(ok("node2", {DGDCTL_BIN, "show"}), Not(HasSubstr("blue")));
  EXPECT_THAT(ok("node2", {DGDCTL_BIN, "show", "node3"}), HasSubstr(blue));
}

}  // namespace
