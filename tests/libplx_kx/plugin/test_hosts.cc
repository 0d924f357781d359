// Node names and ids, set records, the node list, primary hosts, reachable
// host names, private addresses, and the hosts of a set's service.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "meta_sets.h"
#include "plugin_fixture.h"

namespace {

// With its NUL it takes 65 bytes, one more than the 63-letter name of node 5.
const std::string kLongName(64, 'x');  // does not fit a host-name slot

class Hosts : public PluginCluster {
 protected:
  void SetUp() override {
    PluginCluster::SetUp();
    ASSERT_EQ(kxsim::add_node({4, kLongName, "", "", true}), KX_OK);
    ASSERT_EQ(kxsim::add_node({5, std::string(63, 'y'), "", "", true}), KX_OK);
  }
};

// Converts in a buffer of exactly one host-name slot, as in a set record. The call works in place
// and returns its own argument; strncpy leaves the last zeroed byte alone, so the text stays
// terminated.
std::string nm2nid(const std::string& text) {
  char buf[MD_MAX_NODENAME] = {};
  std::strncpy(buf, text.c_str(), sizeof buf - 1);
  EXPECT_EQ(plxkx_cm_nm2nid(buf), buf);
  return buf;
}

std::string nid2nm(const std::string& text) {
  char buf[MD_MAX_NODENAME] = {};
  std::strncpy(buf, text.c_str(), sizeof buf - 1);
  EXPECT_EQ(plxkx_cm_nid2nm(buf), buf);
  return buf;
}

// Text that cannot be converted is left as it was, in both directions. An id passes through nm2nid
// unchanged and a name through nid2nm, so converting twice does no harm.
TEST_F(Hosts, NamesAndIdsConvertBothWays) {
  const struct {
    const char* in;
    const char* as_id;    // after nm2nid
    const char* as_name;  // after nid2nm
  } cases[] = {
      {"node2", "2", "node2"},
      {"2", "2", "node2"},                     // already an id
      {"mynode", "1", "mynode"},               // a name reads as id 0, which no node has
      {"clusternode3-priv", "3", "clusternode3-priv"},  // private-interconnect name
      {"nosuch", "nosuch", "nosuch"},
      {"99", "99", "99"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nm2nid(c.in), c.as_id) << c.in;
    EXPECT_EQ(nid2nm(c.in), c.as_name) << c.in;
  }
  // The longest name that still fits: 63 letters and the NUL.
  EXPECT_EQ(nid2nm("5"), std::string(63, 'y'));
}

TEST_F(Hosts, ANameLongerThanTheSlotIsLeftAsItWas) {
  // Two adjacent slots: converting the first must not spill into the second.
  md_set_record sr{};
  // Node 4 has the 64-letter name. Written in full, its NUL would land on the first byte of the
  // next slot and wipe out the "2" before that slot is converted.
  std::strcpy(sr.sr_nodes[0], "4");
  std::strcpy(sr.sr_nodes[1], "2");
  plxkx_cm_sr_nid2nm(&sr);
  EXPECT_STREQ(sr.sr_nodes[0], "4");
  EXPECT_STREQ(sr.sr_nodes[1], "node2");
}

TEST_F(Hosts, SetRecordsConvertHostSlotsAndMediatorAliases) {
  md_set_record sr{};
  std::strcpy(sr.sr_setname, "blue");
  std::strcpy(sr.sr_nodes[0], "mynode");
  std::strcpy(sr.sr_nodes[1], "node2");
  // The gap proves that the conversion walks over an empty slot instead of stopping at it.
  std::strcpy(sr.sr_nodes[3], "node3");  // slot 2 is free
  sr.sr_med.n_cnt = 2;
  sr.sr_med.n_lst[0].a_cnt = 2;
  std::strcpy(sr.sr_med.n_lst[0].a_nm[0], "node2");
  std::strcpy(sr.sr_med.n_lst[0].a_nm[1], "clusternode3-priv");
  std::strcpy(sr.sr_med.n_lst[0].a_nm[2], "node3");  // beyond the alias count
  sr.sr_med.n_lst[1].a_cnt = 1;
  std::strcpy(sr.sr_med.n_lst[1].a_nm[0], "mynode");
  sr.sr_med.n_lst[2].a_cnt = 1;
  std::strcpy(sr.sr_med.n_lst[2].a_nm[0], "node2");  // beyond the host count

  plxkx_cm_sr_nm2nid(&sr);
  EXPECT_STREQ(sr.sr_nodes[0], "1");
  EXPECT_STREQ(sr.sr_nodes[1], "2");
  EXPECT_STREQ(sr.sr_nodes[2], "");
  EXPECT_STREQ(sr.sr_nodes[3], "3");
  EXPECT_STREQ(sr.sr_med.n_lst[0].a_nm[0], "2");
  EXPECT_STREQ(sr.sr_med.n_lst[0].a_nm[1], "3");
  EXPECT_STREQ(sr.sr_med.n_lst[0].a_nm[2], "node3");
  EXPECT_STREQ(sr.sr_med.n_lst[1].a_nm[0], "1");
  EXPECT_STREQ(sr.sr_med.n_lst[2].a_nm[0], "node2");
  EXPECT_STREQ(sr.sr_setname, "blue");

  // Works on the output of the first conversion, so "1", "2" and "3" are turned back into names.
  plxkx_cm_sr_nid2nm(&sr);
  EXPECT_STREQ(sr.sr_nodes[0], "mynode");
  EXPECT_STREQ(sr.sr_nodes[1], "node2");
  EXPECT_STREQ(sr.sr_nodes[3], "node3");
  EXPECT_STREQ(sr.sr_med.n_lst[0].a_nm[0], "node2");
  EXPECT_STREQ(sr.sr_med.n_lst[0].a_nm[1], "node3");  // the private name comes back as the node name
  EXPECT_STREQ(sr.sr_med.n_lst[1].a_nm[0], "mynode");
}

TEST_F(Hosts, DamagedRecordCountsAndUnterminatedSlotsAreHarmless) {
  md_set_record sr{};
  std::memset(sr.sr_nodes[0], 'z', MD_MAX_NODENAME);  // no NUL in the slot
  std::strcpy(sr.sr_nodes[1], "node2");
  // Both kinds of count are now out of range, and a loop that followed them would run off the
  // arrays. The conversion has to bound them by the record's own sizes: entry 1 claims 1 << 30
  // aliases, yet its first is converted and its empty ones stay empty.
  sr.sr_med.n_cnt = 1000;
  for (auto& h : sr.sr_med.n_lst) {
    h.a_cnt = -5;
    std::strcpy(h.a_nm[0], "node2");
  }
  sr.sr_med.n_lst[1].a_cnt = 1 << 30;
  plxkx_cm_sr_nm2nid(&sr);
  // The slot has no NUL, so the comparison gives the length; a C-string check would read on into
  // the next slot.
  EXPECT_EQ(std::string(sr.sr_nodes[0], MD_MAX_NODENAME), std::string(MD_MAX_NODENAME, 'z'));
  EXPECT_STREQ(sr.sr_nodes[1], "2");
  EXPECT_STREQ(sr.sr_med.n_lst[0].a_nm[0], "node2");  // negative alias count: none
  EXPECT_STREQ(sr.sr_med.n_lst[1].a_nm[0], "2");
  EXPECT_STREQ(sr.sr_med.n_lst[1].a_nm[2], "");
}

TEST_F(Hosts, NodeListLeavesOutNodesThatAreDown) {
  // The node goes down after the bind, so the list has to reflect the present state, not the one
  // at bind time.
  ASSERT_EQ(kxsim::set_node_online("node3", false), KX_OK);
  int* ids = nullptr;
  ASSERT_EQ(plxkx_getnodelist(&ids), PLXKX_OK);
  std::vector<int> got;
  // This list ends at -1, unlike a service's ds_nodes, which end at 0.
  for (int* p = ids; *p != -1; ++p) got.push_back(*p);
  plxkx_freenodelist(ids);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 5}));
  plxkx_freenodelist(nullptr);
}

TEST_F(Hosts, PrimaryHostSelection) {
  // "online" and "mine" list the same nodes and differ only in state: online, the current primary
  // node2 is the answer; offline, this node is preferred because it is listed. "others" does not
  // list it and falls back to its first node.
  service("plx", "online", {"node2", "mynode"});
  service("plx", "mine", {"node2", "mynode"});
  service("plx", "others", {"node3", "node2"});
  service("plx", "empty", {});
  service("plx", "long", {kLongName});
  ASSERT_EQ(kxsim::take_offline("mine"), KX_OK);
  ASSERT_EQ(kxsim::take_offline("others"), KX_OK);
  const struct {
    const char* set;
    int len;
    int result;
    const char* host;  // the buffer afterwards
  } cases[] = {
      {"online", 64, PLXKX_OK, "node2"},
      {"mine", 64, PLXKX_OK, "mynode"},     // offline, lists this node
      {"others", 64, PLXKX_OK, "node3"},    // offline, the service's first node
      {"empty", 64, PLXKX_NO_HOST, "keep"},
      {"nosuch", 64, PLXKX_NO_HOST, "keep"},
      {"online", 5, PLXKX_ERROR, "keep"},   // "node2" needs 6 bytes
      {"online", 6, PLXKX_OK, "node2"},
      {"long", 64, PLXKX_ERROR, "keep"},
  };
  for (const auto& c : cases) {
    // The starting text shows that a failed call writes nothing to the buffer, not even a cut-off
    // name.
    char buf[80] = "keep";
    EXPECT_EQ(plxkx_get_primary_host(c.set, buf, c.len), c.result) << c.set << " " << c.len;
    EXPECT_STREQ(buf, c.host) << c.set << " " << c.len;
  }
  char buf[80] = "";
  // One byte more than in the table makes room for the 64 letters and the NUL, so the same service
  // now succeeds.
  EXPECT_EQ(plxkx_get_primary_host("long", buf, 65), PLXKX_OK);
  EXPECT_EQ(buf, kLongName);
}

TEST_F(Hosts, PrivateInterconnectAddress) {
  struct in_addr a{};
  ASSERT_EQ(plxkx_get_priv_ipaddr("node2", &a), PLXKX_OK);
  EXPECT_STREQ(inet_ntoa(a), "172.16.4.2");
  EXPECT_EQ(plxkx_get_priv_ipaddr("nosuch", &a), PLXKX_ERROR);
}

// Each alias takes 16 characters plus its digits: 100 of them make 1790 bytes and 400 make 7490,
// which puts the two host lines on either side of the lookup's buffer bound.
std::string aliases(char prefix, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.append(" ").append(1, prefix).append(std::to_string(i)).append("-alias-of-host");
  return s;
}

TEST_F(Hosts, TransportNameComesFromTheHostDatabase) {
  ASSERT_EQ(kxsim::add_node({6, "wide", "", "", true}), KX_OK);
  ASSERT_EQ(kxsim::add_node({7, "huge", "", "", true}), KX_OK);
  // Limits host lookups to /etc/hosts, so no name service can supply the missing entries. Each
  // temporary stream closes at the end of its statement, so the text is on disk before the first
  // lookup.
  std::ofstream("/etc/nsswitch.conf") << "hosts: files\n";
  std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n"
                              << "10.0.0.2 node2.sim node2\n"
                              << "10.0.0.6 wide.sim wide" << aliases('a', 100) << "\n"    // needs a grown buffer
                              << "10.0.0.7 huge.sim huge" << aliases('b', 400) << "\n";  // beyond the bound
  const struct {
    int id;
    // Node 7's entry is too large, node 3 has no line in the file, and 42 is not a node at all.
    const char* host;  // null: left untouched
  } cases[] = {{2, "node2.sim"}, {6, "wide.sim"}, {7, nullptr}, {3, nullptr}, {42, nullptr}};
  for (const auto& c : cases) {
    char* host = nullptr;
    // The result is 1 on success and on failure alike; only the pointer tells them apart, which is
    // why it starts as null.
    EXPECT_EQ(plxkx_gettransportbynode(c.id, &host), 1);
    if (c.host) {
      ASSERT_NE(host, nullptr) << c.id;
      EXPECT_STREQ(host, c.host);
      free(host);
    } else {
      EXPECT_EQ(host, nullptr) << c.id;
    }
  }
}

TEST_F(Hosts, AddingHostsKeepsTheCurrentOnes) {
  service("plx", "blue", {"node2"});
  char* add[] = {const_cast<char*>("mynode"), const_cast<char*>("node3"), nullptr};
  EXPECT_EQ(plxkx_add_hosts("blue", 2, add), PLXKX_OK);
  // The current node stays first and the new ones follow in the order given, so node2 remains the
  // preferred primary.
  EXPECT_EQ(service_nodes("blue"), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(plxkx_add_hosts("blue", 0, add), PLXKX_ERROR);
  EXPECT_EQ(plxkx_add_hosts("nosuch", 1, add), PLXKX_ERROR);
  char* unknown[] = {const_cast<char*>("nosuch"), nullptr};
  // One unknown name fails the call, and the list read next is unchanged.
  EXPECT_EQ(plxkx_add_hosts("blue", 1, unknown), PLXKX_ERROR);
  EXPECT_EQ(service_nodes("blue"), (std::vector<int>{2, 1, 3}));
}

TEST_F(Hosts, RemovingSomeHostsLeavesLockAndServiceAlone) {
  service("plx", "blue", {"mynode", "node2"});
  char* remove[] = {const_cast<char*>("node2"), nullptr};
  // node2 goes but this node stays, so the set still has a host: no unlock is called and the
  // service remains online.
  EXPECT_EQ(plxkx_delete_hosts("blue", 1, remove), PLXKX_OK);
  EXPECT_EQ(service_nodes("blue"), (std::vector<int>{1}));
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_ONLINE);
  EXPECT_TRUE(g_callbacks.unlocked.empty());
  EXPECT_EQ(plxkx_delete_hosts("nosuch", 1, remove), PLXKX_ERROR);
}

TEST_F(Hosts, RemovingTheLastHostReleasesLockAndServiceFirst) {
  service("plx", "blue", {"mynode"});
  std::vector<int> nodes_at_unlock;
  int state_at_unlock = -1;
  // Runs inside meta_unlock and records the service at that moment. Looking only after the call
  // could not tell the order of the steps, since by then the host is gone and the service offline.
  // If the hook never ran, the empty list and -1 would fail the checks below.
  g_callbacks.on_unlock = [&] {
    nodes_at_unlock = service_nodes("blue");
    state_at_unlock = service_state("blue");
  };
  char* remove[] = {const_cast<char*>("mynode"), nullptr};
  EXPECT_EQ(plxkx_delete_hosts("blue", 1, remove), PLXKX_OK);

  EXPECT_EQ(g_callbacks.setnames, (std::vector<std::string>{"blue"}));
  ASSERT_EQ(g_callbacks.unlocked.size(), 1u);
  // The record that metasetname returned is the one handed to meta_unlock.
  EXPECT_EQ(g_callbacks.unlocked[0], fake_set());
  // The lock went while the host was still there; then the service went offline.
  EXPECT_EQ(nodes_at_unlock, (std::vector<int>{1}));
  EXPECT_EQ(state_at_unlock, KXSTAT_DS_ONLINE);
  // An empty list, not {-1}: the service itself still exists and can be read, only without nodes.
  EXPECT_EQ(service_nodes("blue"), (std::vector<int>{}));
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_OFFLINE);
}

}  // namespace
