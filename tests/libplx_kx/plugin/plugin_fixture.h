// The real plug-in bound through the binding layer, on node 1 ("mynode") of
// a three-node simulated cluster, and (plugin_fakes.cc) test doubles of the
// callbacks the plug-in makes into the hosting program.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <cluster_framework.h>
#include "kxsim_admin.h"
#include "plxkx_binding.h"

struct mdsetname_s;

// The plug-in the packages installed at its fixed path in this node root;
// fails the test when it is not there.
void expect_plugin_installed();

// What the plug-in called back.
struct Callbacks {
  std::vector<std::string> setnames;        // metasetname arguments
  std::vector<mdsetname_s*> unlocked;       // meta_unlock arguments
  std::function<void()> on_unlock;          // runs inside meta_unlock
};
extern Callbacks g_callbacks;
// The set name record the metasetname double hands out.
mdsetname_s* fake_set();

class PluginCluster : public ::testing::Test {
 protected:
  void SetUp() override;
  // Creates a service as the framework's administrator would.
  static void service(const std::string& cls, const std::string& name, const std::vector<std::string>& nodes,
                      const std::vector<std::pair<std::string, std::string>>& props = {});
};

// A service's node ids, or {-1} when it cannot be read.
std::vector<int> service_nodes(const char* name);
// A service's state (KXSTAT_DS_*), or -1.
int service_state(const char* name);
