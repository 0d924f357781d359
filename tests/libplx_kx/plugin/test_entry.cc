// The plug-in's handshake and version, service properties, the service
// listing, and switch-over notifications.
#include <cstdlib>
#include <cstring>

#include "plugin_fixture.h"

namespace {

TEST(PluginEntry, HandshakeRefusesAHostOutsideTheCluster) {
  expect_plugin_installed();
  ASSERT_EQ(kxsim::create_cluster("sim"), KX_OK);
  ASSERT_EQ(kxsim::add_node({1, "mynode", "", "", true}), KX_OK);
  // Defined in the cluster, but this host has no node id of its own.
  EXPECT_EQ(plxkx_bind_library(), PLXKX_UNBOUND);
  // After a refused bind the other calls answer PLXKX_UNBOUND as well, rather than reaching into a
  // plug-in that was never bound.
  int* ids = nullptr;
  EXPECT_EQ(plxkx_getnodelist(&ids), PLXKX_UNBOUND);
}

TEST(PluginEntry, HandshakeRefusesANodeThatIsDown) {
  expect_plugin_installed();
  ASSERT_EQ(kxsim::create_cluster("sim"), KX_OK);
  // The last field puts the node down. The join below still succeeds, so the host does have a node
  // id and its down state is the only reason left for refusing.
  ASSERT_EQ(kxsim::add_node({1, "mynode", "", "", false}), KX_OK);
  ASSERT_EQ(kxsim::join(1), KX_OK);
  EXPECT_EQ(plxkx_bind_library(), PLXKX_UNBOUND);
}

TEST_F(PluginCluster, VersionComesFromTheVersionedFile) {
  plxkx_version_t v{};
  ASSERT_EQ(plxkx_version(&v), PLXKX_OK);
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.library_level, 1);
}

TEST_F(PluginCluster, PropertiesOfServices) {
  // Two names that differ only in case hold different values, and one property is present but
  // empty. The empty one must come back as an allocated "" with PLXKX_OK, which keeps it distinct
  // from a missing property, where the result is an error and a null pointer.
  service("plx", "blue", {"mynode"}, {{"index", "4"}, {"Index", "9"}, {"empty", ""}});
  const struct {
    const char* set;
    const char* prop;
    int result;
    const char* value;  // null: the out-parameter is null
  } cases[] = {
      {"blue", "index", PLXKX_OK, "4"},
      {"blue", "Index", PLXKX_OK, "9"},  // names are case-sensitive
      {"blue", "empty", PLXKX_OK, ""},
      {"blue", "state", PLXKX_ERROR, nullptr},
      {"nosuch", "index", PLXKX_ERROR, nullptr},
  };
  for (const auto& c : cases) {
    // Starting from a non-null address makes a failing call that leaves the out-parameter alone
    // show up: the null check below would then fail.
    char* value = reinterpret_cast<char*>(&g_callbacks);  // must be overwritten
    EXPECT_EQ(plxkx_property_get(c.set, c.prop, &value), c.result) << c.set << " " << c.prop;
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
      // The value is the caller's own copy, released with plain free.
      free(value);
    } else {
      EXPECT_EQ(value, nullptr) << c.set << " " << c.prop;
    }
  }

  // Setting adds a missing property and overwrites a present one.
  EXPECT_EQ(plxkx_property_set("blue", "state", "create"), PLXKX_OK);
  // "index" was created as "4", so reading "5" back below proves the overwrite; "state" was
  // missing in the table above and is now added.
  EXPECT_EQ(plxkx_property_set("blue", "index", "5"), PLXKX_OK);
  EXPECT_EQ(plxkx_property_set("nosuch", "state", "create"), PLXKX_ERROR);
  char* value = nullptr;
  ASSERT_EQ(plxkx_property_get("blue", "state", &value), PLXKX_OK);
  EXPECT_STREQ(value, "create");
  free(value);
  ASSERT_EQ(plxkx_property_get("blue", "index", &value), PLXKX_OK);
  EXPECT_STREQ(value, "5");
  free(value);
}

TEST_F(PluginCluster, ServiceListingOfTheSetClass) {
  // A non-null start again, so the call has to store a list of its own even when the class has no
  // service.
  char** names = reinterpret_cast<char**>(&g_callbacks);
  ASSERT_EQ(plxkx_get_services(&names), PLXKX_OK);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], nullptr);  // empty class: only the closing null
  EXPECT_EQ(plxkx_get_services_free(names), 0);
  EXPECT_EQ(plxkx_get_services_free(nullptr), 0);

  service("plx", "red", {"mynode"});
  // A service of another class, created between the two of the set class, must be filtered out.
  // The remaining names keep their order of creation, and "blue" is listed although only node2
  // hosts it.
  service("rawdisk", "d1", {"mynode"});
  service("plx", "blue", {"node2"});
  ASSERT_EQ(plxkx_get_services(&names), PLXKX_OK);
  std::vector<std::string> got;
  for (char** p = names; *p; ++p) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(plxkx_get_services_free(names), 0);
}

TEST_F(PluginCluster, SuspendTakesTheServiceOffline) {
  service("plx", "blue", {"mynode", "node2"});
  // A new service is already online, so the offline state below comes from the suspend.
  ASSERT_EQ(service_state("blue"), KXSTAT_DS_ONLINE);
  EXPECT_EQ(plxkx_suspend("blue"), PLXKX_OK);
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_OFFLINE);
  EXPECT_EQ(plxkx_suspend("nosuch"), PLXKX_ERROR);
}

TEST_F(PluginCluster, ReleaseNotification) {
  // node2 comes first and is the primary, so the release here is asked for by a node that is not
  // the primary, and the service still goes offline.
  service("plx", "blue", {"node2", "mynode"});
  ASSERT_EQ(service_state("blue"), KXSTAT_DS_ONLINE);
  EXPECT_EQ(plxkx_notify_service("blue", PLXKX_NOTIFY_RELEASE), PLXKX_OK);
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_OFFLINE);

  // Already offline: nothing is asked of the framework.
  long changes = kxsim::status_changes("blue");
  // The state would read offline whether or not the framework was asked again, so the counter of
  // status changes is compared instead.
  EXPECT_EQ(plxkx_notify_service("blue", PLXKX_NOTIFY_RELEASE), PLXKX_OK);
  EXPECT_EQ(kxsim::status_changes("blue"), changes);
  EXPECT_EQ(plxkx_notify_service("nosuch", PLXKX_NOTIFY_RELEASE), PLXKX_ERROR);
}

TEST_F(PluginCluster, TakeOverMakesThisNodePrimary) {
  // The first node listed becomes the primary. That makes node2 the starting host, and the later
  // answer "mynode" a real move.
  service("plx", "blue", {"node2", "mynode"});
  char host[64] = "";
  ASSERT_EQ(plxkx_get_primary_host("blue", host, sizeof host), PLXKX_OK);
  ASSERT_STREQ(host, "node2");
  EXPECT_EQ(plxkx_notify_service("blue", PLXKX_NOTIFY_TAKEOVER), PLXKX_OK);
  ASSERT_EQ(plxkx_get_primary_host("blue", host, sizeof host), PLXKX_OK);
  EXPECT_STREQ(host, "mynode");

  // A service this node may not master cannot be taken over.
  service("plx", "red", {"node2"});
  EXPECT_EQ(plxkx_notify_service("red", PLXKX_NOTIFY_TAKEOVER), PLXKX_ERROR);
  // This node can master "blue" and has just taken it over, so the error here can only come from
  // the notification code.
  EXPECT_EQ(plxkx_notify_service("blue", 7), PLXKX_ERROR);
}

TEST_F(PluginCluster, CloseNeedsNoService) {
  // The same unknown service makes a release fail; a close succeeds because it does not depend on
  // the service being there.
  EXPECT_EQ(plxkx_notify_service("nosuch", PLXKX_NOTIFY_CLOSE), PLXKX_OK);
}

}  // namespace
