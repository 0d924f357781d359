// Status calls answer from what they last read while nothing is reported
// changed: every way the node's files can change must still show in the
// very next call, also when the change comes from another process, rewrites
// a file in place, replaces a directory or mounts over one, and also in a
// process that forked meanwhile.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <cluster_framework.h>
#include "engine_client.h"
#include "kxsim_admin.h"
#include "run_program.h"
#include "simdev.h"

namespace {

namespace fs = std::filesystem;

const std::string kState = std::string(MDSIM_CLUSTER_DIR) + "/state";

// What the status calls tell: whether this host is a member, and the state
// of node2 (-1 when not listed).
struct View {
  bool member = false;
  int node2 = -1;
  bool operator==(const View&) const = default;
};

std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "{member " << v.member << ", node2 " << v.node2 << "}";
}

View view() {
  View v;
  int id = 0;
  v.member = kxconf_get_nodeid(nullptr, &id) == 0 && id == 1;
  kxstat_node_t* nodes = nullptr;
  if (kxstat_get_nodes(&nodes) == 0)
    for (auto* n = nodes; n; n = n->sn_next)
      if (std::string(n->sn_name) == "node2") v.node2 = n->sn_status;
  kxstat_free_nodes(nodes);
  return v;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes over the file's bytes in place: same inode, no rename.
void rewrite_in_place(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::in | std::ios::out | std::ios::trunc);
  out << text;
}

class StatusChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kxsim::create_cluster("sim"), KX_OK);
    ASSERT_EQ(kxsim::add_node({1, "mynode", "", "", true}), KX_OK);
    ASSERT_EQ(kxsim::add_node({2, "node2", "", "", true}), KX_OK);
    ASSERT_EQ(kxsim::join(1), KX_OK);
    // Asked twice, so that the second answer comes from what the first read.
    ASSERT_EQ(view(), (View{true, KXSTAT_NODE_ONLINE}));
    ASSERT_EQ(view(), (View{true, KXSTAT_NODE_ONLINE}));
  }
};

struct Change {
  const char* what;
  std::function<void()> make;
  View seen;
};

TEST_F(StatusChanges, EveryKindOfChangeShowsInTheNextCall) {
  const std::string online = slurp(kState);
  ASSERT_EQ(kxsim::set_node_online("node2", false), KX_OK);
  const std::string node2_down = slurp(kState);
  ASSERT_EQ(kxsim::set_node_online("node2", true), KX_OK);
  ASSERT_NE(online, node2_down);

  const std::vector<Change> changes = {
      {"another process takes node2 down",
       [] { ASSERT_EQ(mdtest::run_program({KXADM_BIN, "node", "down", "node2"}).status, 0); },
       {true, KXSTAT_NODE_OFFLINE}},
      {"the state file rewritten in place", [&] { rewrite_in_place(kState, node2_down); },
       {true, KXSTAT_NODE_OFFLINE}},
      {"the node id rewritten in place to one the cluster lacks",
       [] { rewrite_in_place(KXSIM_NODEID_FILE, "9\n"); }, {false, -1}},
      {"the node's setting directory replaced by another",
       [] {
         fs::rename("/etc/cluster", "/etc/cluster.old");
         fs::create_directory("/etc/cluster");
         std::ofstream(KXSIM_NODEID_FILE) << "2\n";
       },
       {false, KXSTAT_NODE_ONLINE}},
      {"an empty file system mounted over the shared directory",
       [] { ASSERT_EQ(mount("none", MDSIM_CLUSTER_DIR, "tmpfs", 0, nullptr), 0); }, {false, -1}},
      {"the back end switched to the engine", [] { std::ofstream(std::string(KXSIM_FRAMEWORK_FILE)) << "corosync\n"; },
       {false, -1}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(view(), c.seen);
    EXPECT_EQ(view(), c.seen);
    // Undone, which must show as well.
    umount(MDSIM_CLUSTER_DIR);
    fs::remove(KXSIM_FRAMEWORK_FILE);
    if (fs::exists("/etc/cluster.old")) {
      fs::remove_all("/etc/cluster");
      fs::rename("/etc/cluster.old", "/etc/cluster");
    }
    rewrite_in_place(KXSIM_NODEID_FILE, "1\n");
    rewrite_in_place(kState, online);
    EXPECT_EQ(view(), (View{true, KXSTAT_NODE_ONLINE}));
    EXPECT_EQ(view(), (View{true, KXSTAT_NODE_ONLINE}));
  }
}

// A child shares its parent's notifications until it starts its own: if it
// read them, the parent would miss a change made while the child ran.
TEST_F(StatusChanges, AChildsCallsDoNotHideAChangeFromItsParent) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    bool ok = read(to_child[0], &c, 1) == 1 && view() == View{true, KXSTAT_NODE_OFFLINE};
    _exit(write(to_parent[1], ok ? "1" : "0", 1) == 1 && ok ? 0 : 1);
  }
  // The change comes after the fork: its notification is queued where
  // parent and child would both read it.
  ASSERT_EQ(mdtest::run_program({KXADM_BIN, "node", "down", "node2"}).status, 0);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << "the child did not see node2 down";
  EXPECT_EQ(view(), (View{true, KXSTAT_NODE_OFFLINE}));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

}  // namespace
