// A simulated cluster of three hosts, node1 to node3, that boot with the set
// daemon's hook only (each host's rpc.dgd under its supervisor), and dgdctl
// run on one of them.
#pragma once

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace dgdtest {

class DgdCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"50-dgd"}); }
  mdsim::ExecResult dgdctl(const std::string &node, std::vector<std::string> args) {
    args.insert(args.begin(), DGDCTL_BIN);
    return exec(node, args, 120000);
  }
};

}  // namespace dgdtest
