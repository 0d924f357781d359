// Two simulated nodes share one cluster state and keep their own node ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <cluster_framework.h>
#include "kxsim_admin.h"
#include "noderoot.h"
#include "simdev.h"

namespace {

std::string primary_of(const char* service) {
  kxstat_ds_t* st = nullptr;
  if (kxstat_get_ds_status(service, &st) != 0) return "?";
  std::string p;
  for (auto* n = st->ds_nodes; n; n = n->dn_next)
    if (n->dn_state == KXSTAT_REPL_PRIMARY) p = n->dn_name;
  kxstat_free_ds_status(st);
  return p;
}

TEST(TwoNodes, ShareServicesAndKeepTheirIds) {
  char dir[] = "/tmp/kxsim-shared-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto node = [&](const char* name) {
    mdsim::NodeOptions o;
    o.name = name;
    o.binds.push_back({dir, MDSIM_CLUSTER_DIR});
    return o;
  };

  // node1 defines the cluster and a service on both nodes.
  pid_t pid = mdsim::fork_into_node(node("node1"), [] {
    if (kxsim::create_cluster("pair") || kxsim::add_node({1, "node1", "", "", true}) ||
        kxsim::add_node({2, "node2", "", "", true}) || kxsim::join(1))
      return 10;
    char* hosts[] = {const_cast<char*>("node1"), const_cast<char*>("node2"), nullptr};
    if (kxconf_add_ds("plx", "blue", hosts, 1, nullptr, 0, nullptr, nullptr)) return 11;
    return primary_of("blue") == "node1" ? 0 : 12;
  });
  ASSERT_EQ(mdsim::wait_status(pid), 0);

  // node2 is its own node and takes the service over.
  pid = mdsim::fork_into_node(node("node2"), [] {
    int id = 0;
    if (_cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &id) == 0) return 20;  // not joined yet here
    if (kxsim::join(2) || kxconf_get_nodeid(nullptr, &id) || id != 2) return 21;
    char* names[] = {const_cast<char*>("blue"), nullptr};
    if (kxswitch_switch_service(names, "node2")) return 22;
    return 0;
  });
  ASSERT_EQ(mdsim::wait_status(pid), 0);

  // node1 sees the switch-over.
  pid = mdsim::fork_into_node(node("node1"), [] {
    if (kxsim::join(1)) return 30;
    return primary_of("blue") == "node2" ? 0 : 31;
  });
  EXPECT_EQ(mdsim::wait_status(pid), 0);
}

}  // namespace
