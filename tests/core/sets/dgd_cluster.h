// A simulated cluster of three hosts, node1 to node3, that boot with the set
// daemon's hook only (each host's rpc.dgd under its supervisor), and dgdctl
// run on one of them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cluster.h"

namespace dgdtest {

class DgdCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dgdcluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    std::filesystem::create_directories(top_ + "/hooks");
    std::filesystem::create_symlink(std::string(DGDTEST_SOURCE_DIR) + "/platform/sim/boot.d/50-dgd",
                                    top_ + "/hooks/50-dgd");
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
    std::filesystem::remove_all(top_);
  }
  mdsim::ExecResult dgdctl(const std::string &node, std::vector<std::string> args) {
    args.insert(args.begin(), DGDCTL_BIN);
    return cluster_->exec(node, args, 120000);
  }

  std::string top_;
  std::unique_ptr<mdsim::Cluster> cluster_;
};

}  // namespace dgdtest
