// The cluster framework stand-in on one node: membership, node identity,
// services and their status, device identities, concurrent changes, kxadm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <cluster_framework.h>
#include "kxsim_admin.h"
#include "noderoot.h"
#include "run_program.h"
#include "simdev.h"

namespace {

// Three nodes; this host is node 1 ("mynode").
class Cluster : public ::testing::Test {
 protected:
  // Creating fails when a cluster already exists, so each test has to start without one. A failed
  // ASSERT here keeps the test body from running on a half-built cluster.
  void SetUp() override {
    ASSERT_EQ(kxsim::create_cluster("sim"), KX_OK);
    ASSERT_EQ(kxsim::add_node({1, "mynode", "", "", true}), KX_OK);
    ASSERT_EQ(kxsim::add_node({2, "node2", "", "", true}), KX_OK);
    ASSERT_EQ(kxsim::add_node({3, "node3", "", "", true}), KX_OK);
    ASSERT_EQ(kxsim::join(1), KX_OK);
  }
};

// The id array ends with a 0, so 0 can't be a node id. The ids are copied in the service's own
// order, which the tests compare, and the caller still has to free ds.
std::vector<int> node_ids(const kxconf_ds_t* ds) {
  std::vector<int> ids;
  for (int* p = ds->ds_nodes; *p; ++p) ids.push_back(*p);
  return ids;
}

// Copies names and states into its own strings before the status is freed. A failed lookup gives
// an empty list, which a caller can't tell from a service without nodes.
std::vector<std::pair<std::string, int>> per_node(const char* service) {
  kxstat_ds_t* st = nullptr;
  std::vector<std::pair<std::string, int>> out;
  if (kxstat_get_ds_status(service, &st) != 0) return out;
  for (auto* n = st->ds_nodes; n; n = n->dn_next) out.emplace_back(n->dn_name, n->dn_state);
  kxstat_free_ds_status(st);
  return out;
}

// Returns -1 when the lookup fails; the state is read out first because the structure is gone
// after the free.
int service_state(const char* service) {
  kxstat_ds_t* st = nullptr;
  if (kxstat_get_ds_status(service, &st) != 0) return -1;
  int s = st->ds_state;
  kxstat_free_ds_status(st);
  return s;
}

// The framework takes the node names as an array ended by a null pointer. The vector is passed by
// value, so adding that end mark doesn't touch the caller's list. The order of the names matters:
// a new service starts on the first of them that is online.
int add(const char* cls, const char* name, std::vector<const char*> nodes, kxconf_prop_t* props = nullptr,
        kxconf_devrange_t* devs = nullptr) {
  nodes.push_back(nullptr);
  return kxconf_add_ds(cls, name, const_cast<char**>(nodes.data()), 1, devs, 0, props, nullptr);
}

TEST_F(Cluster, MembershipComesFromTheNodeLocalSetting) {
  int id = 0;
  EXPECT_EQ(kxconf_cltr_openhandle(nullptr), 0);
  EXPECT_EQ(_cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &id), 0);
  EXPECT_EQ(id, 1);

  // An id the cluster does not know, and a node that is down, are no members.
  ASSERT_EQ(kxsim::join(9), KX_OK);
  // Joining with id 9 succeeded, since join only records the setting; the unknown id is found out
  // when a framework call looks it up.
  EXPECT_NE(kxconf_cltr_openhandle(nullptr), 0);
  ASSERT_EQ(kxsim::join(1), KX_OK);
  ASSERT_EQ(kxsim::set_node_online("mynode", false), KX_OK);
  EXPECT_NE(kxconf_cltr_openhandle(nullptr), 0);
  // A null name asks for this host's own id, which is refused too while its node is down.
  EXPECT_NE(kxconf_get_nodeid(nullptr, &id), 0);
  // A node can be given by its id in text as well as by its name, as two lines up.
  ASSERT_EQ(kxsim::set_node_online("1", true), KX_OK);
  EXPECT_EQ(kxconf_cltr_openhandle(nullptr), 0);

  // Without the setting the host is outside the cluster altogether.
  ASSERT_EQ(kxsim::join(0), KX_OK);
  // The odd value shows that a failing call leaves the caller's variable alone; it must still be
  // -5 afterwards.
  id = -5;
  EXPECT_NE(kxconf_cltr_openhandle(nullptr), 0);
  EXPECT_NE(_cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &id), 0);
  EXPECT_EQ(id, -5);
  kxstat_node_t* nodes = nullptr;
  EXPECT_NE(kxstat_get_nodes(&nodes), 0);
  EXPECT_EQ(nodes, nullptr);
}

TEST_F(Cluster, NodeNamesIdsAndPrivateHosts) {
  int id = 0;
  EXPECT_EQ(kxconf_get_nodeid("node2", &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(kxconf_get_nodeid(nullptr, &id), 0);
  EXPECT_EQ(id, 1);
  // Neither failing lookup below may write to id, so 77 has to survive both of them.
  id = 77;
  EXPECT_EQ(kxconf_get_nodeid("nosuch", &id), 3);
  EXPECT_EQ(kxconf_get_nodeid("clusternode3-priv", &id), 3);  // not a node name
  EXPECT_EQ(id, 77);
  EXPECT_EQ(kxconf_get_phost_nodeid("clusternode3-priv", &id), 0);
  // The private host name of node 3 resolves only through its own call; the node name lookup has
  // just refused the same text.
  EXPECT_EQ(id, 3);

  char* name = nullptr;
  ASSERT_EQ(kxconf_get_nodename(2, &name), 0);
  EXPECT_STREQ(name, "node2");
  // The caller owns the returned name and releases it with free().
  free(name);
  // No node has id 0, the value that ends node lists. The pointer in name is already freed here
  // and must not be read after this call.
  EXPECT_NE(kxconf_get_nodename(0, &name), 0);

  struct in_addr a;
  ASSERT_EQ(kxconf_get_node_privateipaddr(2, &a), 0);
  // inet_ntoa returns a static buffer that the next call overwrites, so the text is compared at
  // once.
  EXPECT_STREQ(inet_ntoa(a), "172.16.4.2");
  EXPECT_NE(kxconf_get_node_privateipaddr(8, &a), 0);
}

TEST_F(Cluster, ServicesKeepTheirNodesRangesAndProperties) {
  kxconf_prop_t state{const_cast<char*>("state"), const_cast<char*>("create"), nullptr};
  // Properties form a linked list, built here from its tail: index points to state, so the service
  // should list index first.
  kxconf_prop_t index{const_cast<char*>("index"), const_cast<char*>("1"), &state};
  kxconf_devrange_t range{85, 8192, 16383, nullptr};
  ASSERT_EQ(add("plx", "blue", {"node2", "mynode"}, &index, &range), 0);
  ASSERT_EQ(add("rawdisk", "d1", {"mynode"}), 0);
  // A name can be used once across the cluster, whatever nodes the second request lists; the first
  // service stays as it was.
  EXPECT_EQ(add("plx", "blue", {"mynode"}), KX_EEXIST);
  EXPECT_EQ(add("plx", "green", {"nosuch"}), KX_ENOENT);

  kxconf_ds_t* ds = nullptr;
  ASSERT_EQ(kxconf_get_ds_config("blue", KXCONF_DS_BY_NAME, &ds), 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_STREQ(ds->ds_class, "plx");
  // The nodes come back in the order given, node2 before mynode, not sorted by id, because that
  // order decides where the service starts.
  EXPECT_EQ(node_ids(ds), (std::vector<int>{2, 1}));
  ASSERT_NE(ds->ds_devs, nullptr);
  EXPECT_EQ(ds->ds_devs->kd_minor_first, 8192u);
  EXPECT_EQ(ds->ds_devs->kd_minor_last, 16383u);
  ASSERT_NE(ds->ds_props, nullptr);
  EXPECT_STREQ(ds->ds_props->kp_name, "index");
  EXPECT_STREQ(ds->ds_props->kp_next->kp_value, "create");
  // A lookup by name yields a single entry, while one by class chains its matches through ds_next.
  EXPECT_EQ(ds->ds_next, nullptr);
  kxconf_free_ds_config(ds);

  // Changing adds nodes and properties and overwrites values.
  kxconf_prop_t commit{const_cast<char*>("state"), const_cast<char*>("commit"), nullptr};
  kxconf_prop_t node{const_cast<char*>("node"), const_cast<char*>("1"), &commit};
  // node3 is new to the service and node2 is already on it. The result must be 2, 1, 3: the new
  // node goes to the end and the known one is not added twice.
  char* more[] = {const_cast<char*>("node3"), const_cast<char*>("node2"), nullptr};
  ASSERT_EQ(kxconf_change_ds("blue", more, 0, nullptr, 0, &node, nullptr), 0);
  ASSERT_EQ(kxconf_get_ds_config("blue", KXCONF_DS_BY_NAME, &ds), 0);
  EXPECT_EQ(node_ids(ds), (std::vector<int>{2, 1, 3}));
  std::vector<std::string> props;
  for (auto* p = ds->ds_props; p; p = p->kp_next) props.push_back(std::string(p->kp_name) + "=" + p->kp_value);
  // state keeps its second place and only its value changes from create to commit; node did not
  // exist and is appended.
  EXPECT_EQ(props, (std::vector<std::string>{"index=1", "state=commit", "node=1"}));
  kxconf_free_ds_config(ds);

  // Removing hosts, then the service.
  char* gone[] = {const_cast<char*>("node2"), nullptr};
  ASSERT_EQ(kxconf_rm_ds("blue", gone, nullptr, nullptr, nullptr), 0);
  // node2 left the service in the call before, so naming it again finds nothing to remove.
  EXPECT_EQ(kxconf_rm_ds("blue", gone, nullptr, nullptr, nullptr), KX_ENOENT);
  ASSERT_EQ(kxconf_get_ds_config("blue", KXCONF_DS_BY_NAME, &ds), 0);
  EXPECT_EQ(node_ids(ds), (std::vector<int>{1, 3}));
  kxconf_free_ds_config(ds);
  // The same call with a null host list removes the whole service rather than some of its nodes.
  ASSERT_EQ(kxconf_rm_ds("blue", nullptr, nullptr, nullptr, nullptr), 0);
  // Starting from a pointer that isn't null proves that the failing call itself sets it to null.
  ds = reinterpret_cast<kxconf_ds_t*>(1);
  EXPECT_EQ(kxconf_get_ds_config("blue", KXCONF_DS_BY_NAME, &ds), KX_ENOENT);
  EXPECT_EQ(ds, nullptr);
}

TEST_F(Cluster, ListingByClassKeepsCreationOrder) {
  kxconf_ds_t* ds = reinterpret_cast<kxconf_ds_t*>(1);
  ASSERT_EQ(kxconf_get_ds_config("plx", KXCONF_DS_BY_CLASS, &ds), 0);
  // A class without services is a success with a null list, unlike an unknown name, which gives
  // KX_ENOENT. The free below must accept that null list.
  EXPECT_EQ(ds, nullptr);
  kxconf_free_ds_config(ds);
  ASSERT_EQ(add("plx", "red", {"mynode"}), 0);
  // A service of another class between the two shows that the listing skips it without breaking
  // the chain.
  ASSERT_EQ(add("rawdisk", "d1", {"mynode"}), 0);
  ASSERT_EQ(add("plx", "blue", {"mynode"}), 0);
  ASSERT_EQ(kxconf_get_ds_config("plx", KXCONF_DS_BY_CLASS, &ds), 0);
  std::vector<std::string> names;
  for (auto* p = ds; p; p = p->ds_next) names.push_back(p->ds_name);
  kxconf_free_ds_config(ds);
  // Creation order puts red first; an alphabetical listing would put blue first.
  EXPECT_EQ(names, (std::vector<std::string>{"red", "blue"}));
}

TEST_F(Cluster, SwitchOverAndOffline) {
  // This has to come before the service is added, since the primary is chosen at that moment.
  ASSERT_EQ(kxsim::set_node_online("node3", false), KX_OK);
  // A new service starts on its first online node.
  ASSERT_EQ(add("plx", "blue", {"node3", "node2", "mynode"}), 0);
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_ONLINE);
  using P = std::vector<std::pair<std::string, int>>;
  // node3 is listed first but is down, so node2 becomes primary and mynode, online and later in
  // the list, is secondary.
  EXPECT_EQ(per_node("blue"), (P{{"node3", KXSTAT_REPL_OFFLINE}, {"node2", KXSTAT_REPL_PRIMARY},
                                 {"mynode", KXSTAT_REPL_SECONDARY}}));

  char* names[] = {const_cast<char*>("blue"), nullptr};
  ASSERT_EQ(kxswitch_switch_service(names, "mynode"), 0);
  EXPECT_EQ(per_node("blue"), (P{{"node3", KXSTAT_REPL_OFFLINE}, {"node2", KXSTAT_REPL_SECONDARY},
                                 {"mynode", KXSTAT_REPL_PRIMARY}}));
  // node3 belongs to the service but is down, which has its own error, apart from a node that
  // isn't on the service's list at all.
  EXPECT_EQ(kxswitch_switch_service(names, "node3"), KX_ENODEDOWN);
  ASSERT_EQ(add("plx", "red", {"node2"}), 0);
  char* red[] = {const_cast<char*>("red"), nullptr};
  EXPECT_EQ(kxswitch_switch_service(red, "mynode"), KX_EINVAL);  // not one of its nodes
  char* none[] = {const_cast<char*>("nosuch"), nullptr};
  EXPECT_EQ(kxswitch_switch_service(none, "mynode"), KX_ENOENT);

  // Only the difference is checked, so the changes that the add and the switch may have counted
  // don't matter.
  long before = kxsim::status_changes("blue");
  ASSERT_EQ(kxswitch_take_service_offline(names), 0);
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_OFFLINE);
  // Taking the service offline puts every instance offline, even on node2 and mynode, whose nodes
  // are still up.
  EXPECT_EQ(per_node("blue"), (P{{"node3", KXSTAT_REPL_OFFLINE}, {"node2", KXSTAT_REPL_OFFLINE},
                                 {"mynode", KXSTAT_REPL_OFFLINE}}));
  EXPECT_EQ(kxsim::status_changes("blue"), before + 1);
}

// No switch is requested here: setting the node's status is what moves the primary to the next
// online node of the service.
TEST_F(Cluster, APrimaryGoingDownHandsOver) {
  ASSERT_EQ(add("plx", "blue", {"node2", "node3"}), 0);
  ASSERT_EQ(kxsim::set_node_online("node2", false), KX_OK);
  using P = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(per_node("blue"), (P{{"node2", KXSTAT_REPL_OFFLINE}, {"node3", KXSTAT_REPL_PRIMARY}}));
  ASSERT_EQ(kxsim::set_node_online("node3", false), KX_OK);
  // mynode is still up but isn't on the service's list, so with node2 and node3 down there is
  // nowhere left to run.
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_OFFLINE);

  kxstat_node_t* nodes = nullptr;
  ASSERT_EQ(kxstat_get_nodes(&nodes), 0);
  std::vector<std::pair<std::string, int>> seen;
  for (auto* n = nodes; n; n = n->sn_next) seen.emplace_back(n->sn_name, n->sn_status);
  kxstat_free_nodes(nodes);
  EXPECT_EQ(seen, (P{{"mynode", KXSTAT_NODE_ONLINE}, {"node2", KXSTAT_NODE_OFFLINE},
                     {"node3", KXSTAT_NODE_OFFLINE}}));
}

TEST_F(Cluster, RawDisksCarryTheirDeviceIdentityPaths) {
  // Adding a disk also creates a service of class rawdisk under the full name dsk/d4, with the
  // nodes of its paths. The device identity lookup further down finds the same disk as plain d4.
  ASSERT_EQ(kxsim::add_disk("dsk/d4", {{1, "/dev/rdsk/c1t2d0"}, {2, "/dev/rdsk/c3t2d0"}}), KX_OK);
  // A path on node 9, which the cluster doesn't have, refuses the whole disk.
  EXPECT_EQ(kxsim::add_disk("d5", {{9, "/dev/rdsk/c0t0d0"}}), KX_EINVAL);

  kxconf_ds_t* ds = nullptr;
  ASSERT_EQ(kxconf_get_ds_config("dsk/d4", KXCONF_DS_BY_NAME, &ds), 0);
  EXPECT_STREQ(ds->ds_class, "rawdisk");
  EXPECT_EQ(node_ids(ds), (std::vector<int>{1, 2}));
  kxconf_free_ds_config(ds);

  kxconf_didpath_t* cfg = nullptr;
  ASSERT_EQ(kxconf_get_did_config("d4", &cfg), 0);
  std::vector<std::pair<int, std::string>> paths;
  for (auto* p = cfg; p; p = p->dp_next) paths.emplace_back(p->dp_nodeid, p->dp_path);
  kxconf_free_did_config(cfg);
  EXPECT_EQ(paths, (kxsim::DidPaths{{1, "/dev/rdsk/c1t2d0"}, {2, "/dev/rdsk/c3t2d0"}}));
  EXPECT_EQ(kxconf_get_did_config("d9", &cfg), KX_ENOENT);
}

// Children race to create services: the same name is won by exactly one,
// distinct names all land, and the state stays readable.
TEST_F(Cluster, ConcurrentCreatorsNeverTearTheState) {
  constexpr int kChildren = 8;
  // The pipe is a starting gate: nothing is ever written to it, and the children wait in read()
  // until its last write end closes.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child that kept its own copy of the write end would never see the pipe close and would
      // wait forever.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(100);  // released when the pipe closes
      std::string own = "svc" + std::to_string(i);
      int same = add("plx", "same", {"mynode"});
      int mine = add("plx", own.c_str(), {"mynode", "node2"});
      if (mine != 0) _exit(101);
      // Exit 0 means this child created the shared name and 1 means it found it taken; 102 is any
      // other answer. _exit skips the exit handlers and buffered output inherited from the test
      // process.
      _exit(same == 0 ? 0 : same == KX_EEXIST ? 1 : 102);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  // Closing the parent's write end lets the waiting children go together, which is what makes them
  // race; it has to come before the waits below, or both sides would block.
  close(go[1]);
  int winners = 0, losers = 0;
  for (pid_t pid : kids) {
    int rc = mdsim::wait_status(pid);
    // Codes from 100 up count as neither winner nor loser, so a child that failed makes the totals
    // below fall short.
    winners += rc == 0;
    losers += rc == 1;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kChildren - 1);

  kxconf_ds_t* ds = nullptr;
  ASSERT_EQ(kxconf_get_ds_config("plx", KXCONF_DS_BY_CLASS, &ds), 0);
  int count = 0;
  for (auto* p = ds; p; p = p->ds_next) ++count;
  kxconf_free_ds_config(ds);
  // Eight services of the children's own plus the one shared name make nine; a lost update would
  // leave fewer.
  EXPECT_EQ(count, kChildren + 1);
}

// Runs kxadm with an argument vector; returns its exit status and output.
int kxadm(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{KXADM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  mdtest::ProgramResult r = mdtest::run_program(argv, true);
  if (out) *out = r.out;
  return r.status;
}

TEST(Kxadm, DefinesAClusterAndShowsIt) {
  ASSERT_EQ(kxadm({"create", "demo"}), 0);
  ASSERT_EQ(kxadm({"node", "add", "1", "mynode"}), 0);
  ASSERT_EQ(kxadm({"node", "add", "2", "node2", "--private-addr", "10.9.9.2", "--down"}), 0);
  ASSERT_EQ(kxadm({"join", "1"}), 0);
  ASSERT_EQ(kxadm({"disk", "add", "d4", "1:/dev/rdsk/c1t2d0", "2:/dev/rdsk/c3t2d0"}), 0);
  ASSERT_EQ(kxadm({"service", "add", "plx", "blue", "mynode", "node2", "--prop", "index=3"}), 0);
  // The service has no state property yet, so set appends it; that is why it is listed after index
  // below.
  ASSERT_EQ(kxadm({"service", "set", "blue", "state=commit"}), 0);

  std::string out;
  ASSERT_EQ(kxadm({"show", "services", "plx"}, &out), 0);
  EXPECT_EQ(out,
            "service plx blue online primary mynode\n"
            "  nodes mynode node2\n"
            "  property index=3\n"
            "  property state=commit\n");
  ASSERT_EQ(kxadm({"show", "nodes"}, &out), 0);
  EXPECT_NE(out.find("node 2 node2 down private clusternode2-priv 10.9.9.2\n"), std::string::npos) << out;

  // The command's changes are what the framework calls see.
  int id = 0;
  EXPECT_EQ(kxconf_get_nodeid(nullptr, &id), 0);
  EXPECT_EQ(id, 1);
  kxconf_didpath_t* cfg = nullptr;
  ASSERT_EQ(kxconf_get_did_config("d4", &cfg), 0);
  kxconf_free_did_config(cfg);

  // Exit status 1 stands for a well-formed command that the cluster refuses.
  EXPECT_EQ(kxadm({"node", "down", "nosuch"}, &out), 1);
  EXPECT_EQ(out, "kxadm: no such node, service or instance\n");
  EXPECT_EQ(kxadm({"create", "again"}, &out), 1);
  // Exit status 2 stands for arguments that make no sense by themselves: an id that is no number,
  // a disk path without its node, or no command at all.
  EXPECT_EQ(kxadm({"node", "add", "x", "bad"}), 2);
  EXPECT_EQ(kxadm({"disk", "add", "d5", "nocolon"}), 2);
  EXPECT_EQ(kxadm({}), 2);
}

TEST(Kxadm, AStateNamingAnUnknownNodeIsRefusedAndSaysWhy) {
  ASSERT_EQ(kxadm({"create", "demo"}), 0);
  ASSERT_EQ(kxadm({"node", "add", "1", "mynode"}), 0);
  ASSERT_EQ(kxadm({"service", "add", "plx", "blue", "mynode"}), 0);
  ASSERT_EQ(kxadm({"join", "1"}), 0);
  int id = 0;
  // The state must be readable before the edit, so that the failures below can only come from the
  // edit. It also gives this process a chance to hold a copy that has to be dropped later.
  ASSERT_EQ(kxconf_get_nodeid("mynode", &id), 0);
  const std::string path = std::string(MDSIM_CLUSTER_DIR) + "/state";
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = text.find("\nnodes 1\n");
  // If the file's layout changed, the pattern would be missing and replace() would throw, so the
  // test stops here and prints the text.
  ASSERT_NE(at, std::string::npos) << text;
  // The 9 characters are the whole pattern, both newlines included. Node 4 is then on the
  // service's list without being defined.
  text.replace(at, 9, "\nnodes 1 4\n");
  // The temporary stream closes at the end of this statement, so the full text is in the file
  // before kxadm starts.
  std::ofstream(path, std::ios::trunc) << text;
  std::string out;
  EXPECT_EQ(kxadm({"show"}, &out), 1);
  EXPECT_EQ(out, "kxadm: cannot read or write the cluster state: service blue: node 4 is not a cluster node\n");
  // Nor does any framework call read it.
  EXPECT_NE(kxconf_get_nodeid("mynode", &id), 0);
}

// Calls answer from a copy of the state while the file is unchanged; every
// change by another process, even one of the same size within the same
// clock tick, is seen by the next call.
TEST(Kxadm, EveryChangeByAnotherProcessIsSeenByTheNextCall) {
  ASSERT_EQ(kxadm({"create", "demo"}), 0);
  ASSERT_EQ(kxadm({"node", "add", "1", "mynode"}), 0);
  ASSERT_EQ(kxadm({"join", "1"}), 0);
  ASSERT_EQ(kxadm({"service", "add", "plx", "blue", "mynode", "--prop", "index=0"}), 0);
  // A missing property and a missing service give different texts, so a failed comparison tells
  // which one went wrong.
  auto index_of_blue = [] {
    kxconf_ds_t* ds = nullptr;
    std::string v = "(none)";
    if (kxconf_get_ds_config("blue", 4, &ds) != 0) return std::string("(no service)");
    for (auto* p = ds->ds_props; p; p = p->kp_next)
      if (std::string(p->kp_name) == "index") v = p->kp_value;
    kxconf_free_ds_config(ds);
    return v;
  };
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    // The value stays one digit, 10 and 20 both giving 0, so the file keeps its size and size
    // alone can't reveal a change. Each value also differs from the one before it, so a stale
    // answer can't pass.
    std::string want = std::to_string(i % 10);
    ASSERT_EQ(kxadm({"service", "set", "blue", "index=" + want}), 0);
    EXPECT_EQ(index_of_blue(), want);
    // Nothing changed since the call above, so this one may be answered from the copy and must
    // still agree.
    EXPECT_EQ(index_of_blue(), want);
  }
  ASSERT_EQ(kxadm({"service", "rm", "blue"}), 0);
  EXPECT_EQ(index_of_blue(), "(no service)");
  ASSERT_EQ(kxadm({"destroy"}), 0);
  int id = 0;
  // With the cluster destroyed there is no newer state to read, and a copy kept from earlier calls
  // must not be used in its place.
  EXPECT_NE(kxconf_get_nodeid("mynode", &id), 0) << "a cluster that is gone still answers";
}

}  // namespace
