// Test entry point: every test binary runs as the first process of a fresh
// simulated node, so it can write /etc, /dev and /usr freely. The node has
// the build's packages installed, as a cluster's nodes have: the tests run
// the programs from where the packages put them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "installed_node.h"
#include "noderoot.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  mdsim::NodeOptions opts;
  if (const char* name = std::getenv("MDTEST_NODE_NAME")) opts.name = name;
  struct stat st;
  const bool imaged = stat(MD_NODE_IMAGE, &st) == 0 && S_ISDIR(st.st_mode);
  if (imaged) opts.image = MD_NODE_IMAGE;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "cannot enter a node root (these tests need root)\n");
    return 1;
  }
  // A build made without root has no image: the node installs the packages itself.
  if (!imaged && mdtest::install_node_packages() != 0) return 1;
  return RUN_ALL_TESTS();
}
