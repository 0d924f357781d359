// A service with failback returns to its first node when that node comes
// back, on either framework back end; one without stays where it went.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;

class Failback : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"30-cluster-member"}, 3); }
  bool on_engine() const { return options_.framework == "corosync"; }
  std::string kxadm(const std::string& node, const std::vector<std::string>& args) {
    std::vector<std::string> argv{KXADM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return ok(node, argv);
  }
  // Polls what node lists until it holds text; the last listing.
  std::string wait_listing(const std::string& node, const std::vector<std::string>& show, const std::string& text) {
    std::vector<std::string> args{"show"};
    args.insert(args.end(), show.begin(), show.end());
    std::string got;
    for (int waited = 0; waited < 30000; waited += 100) {
      got = kxadm(node, args);
      if (got.find(text) != std::string::npos) break;
      usleep(100000);
    }
    return got;
  }
  // The file-backed framework's status is what kxadm sets; on the engine a
  // node is down when it stops and up once it has booted again.
  void take_down(const std::string& node) {
    if (on_engine())
      ASSERT_TRUE(cluster_->stop_node(node)) << cluster_->error();
    else
      kxadm("node2", {"node", "down", node});
    EXPECT_THAT(wait_listing("node2", {"nodes"}, " " + node + " down "), HasSubstr(" " + node + " down "));
  }
  void bring_up(const std::string& node) {
    if (on_engine())
      ASSERT_TRUE(cluster_->start_node(node)) << cluster_->error();
    else
      kxadm("node2", {"node", "up", node});
    EXPECT_THAT(wait_listing("node2", {"nodes"}, " " + node + " up "), HasSubstr(" " + node + " up "));
  }
};

TEST_F(Failback, TheFirstNodeBackTakesTheServiceAgainOnlyWithFailback) {
  kxadm("node1", {"service", "add", "plx", "blue", "node1", "node2", "node3", "--failback"});
  kxadm("node1", {"service", "add", "plx", "green", "node1", "node2", "node3"});
  EXPECT_THAT(kxadm("node3", {"show", "services", "plx"}),
              HasSubstr("service plx blue online primary node1\n"));

  take_down("node1");
  const std::string moved = wait_listing("node3", {"services", "plx"}, "green online primary node2");
  EXPECT_THAT(moved, HasSubstr("service plx blue online primary node2\n"));
  EXPECT_THAT(moved, HasSubstr("service plx green online primary node2\n"));

  bring_up("node1");
  for (const char* node : {"node1", "node2", "node3"}) {
    const std::string back = wait_listing(node, {"services", "plx"}, "blue online primary node1");
    EXPECT_THAT(back, HasSubstr("service plx blue online primary node1\n")) << node;
    EXPECT_THAT(back, HasSubstr("service plx green online primary node2\n")) << node;
  }

  // Switched to another node on purpose, it stays there while a node after
  // it goes and comes back: only a node before its primary coming up takes
  // it back.
  kxadm("node2", {"service", "switch", "blue", "node2"});
  take_down("node3");
  EXPECT_THAT(kxadm("node1", {"show", "services", "plx"}), HasSubstr("service plx blue online primary node2\n"));
  bring_up("node3");
  for (const char* node : {"node1", "node3"})
    EXPECT_THAT(wait_listing(node, {"services", "plx"}, "blue online primary node2"),
                HasSubstr("service plx blue online primary node2\n"))
        << node;
}

}  // namespace
