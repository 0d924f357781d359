// A simulated cluster for a test: a temporary directory whose nodes boot
// with a chosen few of the platform's boot hooks (platform/sim/boot.d),
// stopped and removed again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"

namespace mdtest {

class BootedCluster : public ::testing::Test {
 protected:
  // Boots nodes nodes with the named hooks; the nodes in listener_nodes start
  // their node daemon from the RPC listener.
  void boot(const std::vector<std::string>& hooks, int nodes = 3,
            const std::vector<std::string>& listener_nodes = {});
  void TearDown() override;

  // Runs argv on node.
  mdsim::ExecResult exec(const std::string& node, const std::vector<std::string>& argv, int timeout_ms = 60000);
  // Runs argv on node and expects it to succeed; its standard output.
  std::string ok(const std::string& node, const std::vector<std::string>& argv, int timeout_ms = 60000);

  // Files written into the cluster's shared directory before it boots, by
  // name, for hooks that read settings from there.
  std::vector<std::pair<std::string, std::string>> shared_files_;
  std::string top_;  // the test's directory; the cluster's state is in top_/state
  mdsim::ClusterOptions options_;
  std::unique_ptr<mdsim::Cluster> cluster_;
};

}  // namespace mdtest
