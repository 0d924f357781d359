// svcclean on a host that is not a cluster member: whatever keeps the
// plug-in from binding, it says so and exits with status 1 without
// touching anything.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <cluster_framework.h>
#include "kxsim_admin.h"
#include "plx_testnode.h"

namespace {

struct Host {
  const char* what;
  bool plugin;     // the plug-in is installed
  bool cluster;    // a cluster is defined, with this host as node 1
  int join;        // the node id this host claims (0: none)
  bool online;     // node 1 is up
};

void PrintTo(const Host& h, std::ostream* os) { *os << h.what; }

class SvccleanOutsideCluster : public ::testing::TestWithParam<Host> {};

TEST_P(SvccleanOutsideCluster, SaysSoAndExitsWithOne) {
  const Host& h = GetParam();
  if (h.plugin) {
    ASSERT_NO_FATAL_FAILURE(plxtest::expect_plugin_installed());
  } else {
    ASSERT_NO_FATAL_FAILURE(plxtest::remove_plugin());
  }
  if (h.cluster) {
    ASSERT_EQ(kxsim::create_cluster("unit"), KX_OK);
    kxsim::NodeSpec n;
    n.id = 1;
    n.name = "mynode";
    n.online = h.online;
    ASSERT_EQ(kxsim::add_node(n), KX_OK);
    // A service this host would otherwise clean up must survive.
    ASSERT_EQ(kxsim::add_service("plx", "blue", {"mynode"}, {{"index", "1"}, {"node", "1"}, {"state", "create"}}),
              KX_OK);
  }
  if (h.join != 0) {
    ASSERT_EQ(kxsim::join(h.join), KX_OK);
  }

  for (const char* mode : {"", "-c"}) {
    std::vector<std::string> argv{SVCCLEAN_BIN};
    if (*mode) argv.push_back(mode);
    plxtest::Run r = plxtest::run(argv);
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.out, "Can't load cluster support library.\n") << mode;
    EXPECT_EQ(r.err, "") << mode;
  }
  if (h.cluster) {
    std::string services;
    ASSERT_EQ(kxsim::show_services("plx", services), KX_OK);
    EXPECT_NE(services.find("state=create"), std::string::npos) << services;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SvccleanOutsideCluster,
    ::testing::Values(Host{"NoPlugin", false, true, 1, true}, Host{"NoCluster", true, false, 0, true},
                      Host{"NotJoined", true, true, 0, true}, Host{"UnknownNodeId", true, true, 7, true},
                      Host{"NodeDown", true, true, 1, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
