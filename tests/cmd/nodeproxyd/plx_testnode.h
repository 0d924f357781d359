// Test support for the plug-in, the node daemon and the binding tools: the
// plug-in in this test's node root, a one-node cluster around the test
// process, running programs, and a simulated multi-node cluster whose nodes
// boot with the plug-in's hooks.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace plxtest {

// Paths of the programs the tests run: devbind and kxadm as the packages
// install them, the two test probes in the build tree.
extern const char* const kPlxcall;
extern const char* const kMdccall;
extern const char* const kDevbind;
extern const char* const kKxadm;

// The plug-in the packages installed into /usr/lib/lvm of this test's node;
// fails the test when it is not there.
void expect_plugin_installed();
// Takes it away, as on a host without the package.
void remove_plugin();

// Makes this test's node the only node (id 1, named after the host name,
// which resolves to the loopback address) of a fresh simulated cluster.
void make_single_node_cluster();

struct Run {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out, err;
};

// Runs argv (absolute program path) with the caller's environment plus env.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Writes a file, creating its parent directories.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// The value of "key=" in plxcall's report on standard error, or "" .
std::string reported(const std::string& err, const std::string& key);

// A fixture with a simulated cluster of nodes named node1, node2, ...
class ClusterTest : public mdtest::BootedCluster {
 protected:
  // Starts n nodes with the plug-in and its daemon (what the other boot
  // hooks start is not needed here); the nodes listed start their daemon
  // from the listener.
  void start(int n, const std::vector<std::string>& listener_nodes = {});
  // The pid of the first process of a node.
  pid_t node_pid(const std::string& node);
  // Processes of a node whose program is named exe, by pid.
  std::vector<pid_t> node_processes(const std::string& node, const std::string& exe);
  // Kills a node's daemon and its supervisor first, so that it stays dead.
  void kill_for_good(const std::string& node, const std::string& exe);
  // Takes node out of the framework's membership (up false) or lets it back
  // in while its network and daemons go on: on the file-backed framework its
  // status, on the engine its engine frozen or let go on. Returns once peer
  // sees it so, without calling peer's node daemon.
  void set_membership(const std::string& node, bool up, const std::string& peer);
  // The same as a shell command line run on node itself; it returns once
  // node's commands proxied to peer are refused or served again (on the
  // engine by asking peer, who logs each refusal).
  std::string membership_step(const std::string& node, bool up, const std::string& peer);
  bool on_engine() const { return options_.framework == "corosync"; }
};

}  // namespace plxtest
