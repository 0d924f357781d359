/*
 * Builds the three-node cluster, joins it as node 1 and then binds the plug-in, so that tests
 * start from a bound library. The two readers open a framework record, copy out what they need and
 * free it before returning. They report a failed read through their return value, not as a test
 * failure.
 */
#include "plugin_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

void expect_plugin_installed() {
  char target[64] = "";
  // readlink adds no NUL; the zeroed buffer and the size less one keep target terminated.
  ASSERT_GT(readlink(PLXKX_LIBRARY_PATH, target, sizeof target - 1), 0) << "the packages install the plug-in";
  EXPECT_STREQ(target, "libplx_kx.so.1");
  struct stat st;
  ASSERT_EQ(stat(PLXKX_PLUGIN_FILE, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

void PluginCluster::SetUp() {
  expect_plugin_installed();
  ASSERT_EQ(kxsim::create_cluster("sim"), KX_OK);
  ASSERT_EQ(kxsim::add_node({1, "mynode", "", "", true}), KX_OK);
  ASSERT_EQ(kxsim::add_node({2, "node2", "", "", true}), KX_OK);
  ASSERT_EQ(kxsim::add_node({3, "node3", "", "", true}), KX_OK);
  // Must precede the bind, which is refused while this host has no node id.
  ASSERT_EQ(kxsim::join(1), KX_OK);
  ASSERT_EQ(plxkx_bind_library(), PLXKX_OK);
}

void PluginCluster::service(const std::string& cls, const std::string& name, const std::vector<std::string>& nodes,
                            const std::vector<std::pair<std::string, std::string>>& props) {
  ASSERT_EQ(kxsim::add_service(cls, name, nodes, props), KX_OK) << name;
}

std::vector<int> service_nodes(const char* name) {
  kxconf_ds_t* ds = nullptr;
  if (kxconf_get_ds_config(name, KXCONF_DS_BY_NAME, &ds) != 0) return {-1};
  std::vector<int> ids;
  // The list ends at id 0.
  for (int* p = ds->ds_nodes; *p; ++p) ids.push_back(*p);
  kxconf_free_ds_config(ds);
  return ids;
}

int service_state(const char* name) {
  kxstat_ds_t* st = nullptr;
  if (kxstat_get_ds_status(name, &st) != 0) return -1;
  int s = st->ds_state;
  kxstat_free_ds_status(st);
  return s;
}
