// Test entry point: every test binary runs as the first process of a fresh
// simulated node, so it can write /etc, /dev and /usr freely.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "noderoot.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  mdsim::NodeOptions opts;
  if (const char* name = std::getenv("MDTEST_NODE_NAME")) opts.name = name;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "cannot enter a node root (these tests need root)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
