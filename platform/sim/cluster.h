// A simulated cluster of N nodes on one machine.
//
// Every node is a node root (noderoot.h) with its own network namespace. The
// nodes are linked through a bridge that lives in a network namespace of its
// own (the cluster's switch), so the caller's network namespace gets no
// interfaces. Node i has the address 10.213.0.i/24 and no other route: the
// cluster's traffic never leaves its switch. Every node's /etc/hosts names all
// nodes, every node runs its own rpcbind, and then the executable files of the
// boot hook directory run in the node in name order.
//
// The state (node records, logs, the directory shared by all nodes, each
// node's root disk) lives in a state directory on the caller's side, so that
// a later process, or the simcluster command, can operate on or stop a
// cluster another one started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mdsim {

inline constexpr int kMaxClusterNodes = 64;
// Node i (1-based) has the address kClusterNetPrefix + i.
inline constexpr const char* kClusterNetPrefix = "10.213.0.";
// How long a clean node stop waits for the node's processes to end.
inline constexpr int kStopGraceMs = 5000;

struct ClusterOptions {
  std::string dir;                 // state directory (created when missing)
  int nodes = 0;                   // node count; 0: one per name, or 3
  std::vector<std::string> names;  // default node1..nodeN
  std::string hooks_dir;           // default <source dir>/platform/sim/boot.d
  std::string source_dir;          // default $MDSIM_SOURCE_DIR or the configured tree
  std::string build_dir;           // default $MDSIM_BUILD_DIR or the configured build
  int hook_timeout_ms = 60000;     // a boot hook running longer fails the boot
  bool guard = true;               // stop the cluster if this process dies
  // The cluster framework back end: "file" (the state file in the shared
  // directory) or "corosync" (the cluster engine in every node, started by
  // platform/sim/framework.d/<framework> before the boot hooks).
  std::string framework = "file";
};

struct ClusterNode {
  std::string name;
  int index = 0;         // 1-based
  std::string addr;
  bool up = false;       // recorded as running
  bool running = false;  // its first process really exists (status only)
  bool cut = false;      // cut off from the other nodes
  pid_t pid = 0;         // first process of the node while up
};

struct ExecResult {
  int status = -1;  // exit status, 128+signal, 124 on time-out, -1 when not started
  std::string out, err;
};

class Cluster {
 public:
  Cluster() = default;
  // Stops the cluster this object started, unless released.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts a cluster in opts.dir. On failure nothing of it is left running.
  bool start(const ClusterOptions& opts);
  // Operates on the cluster recorded in dir, without owning it.
  bool attach(const std::string& dir);
  // Leaves a started cluster running after this object is gone.
  void release();

  // Ends every process, namespace and link of the cluster and removes the
  // contents of the state directory except the entries named in keep
  // ("shared", "logs", "roots": the nodes' root disks). Works on what a
  // crashed process left behind.
  bool stop(const std::vector<std::string>& keep = {});
  // A stopped node loses all its processes. stop_node is a clean shutdown:
  // the node's processes get SIGTERM and up to grace_ms to end before the
  // node's init is killed; crash_node kills every process at once.
  // start_node boots the node again (network, rpcbind, boot hooks) with its
  // old name and address and its root disk (/etc, /var, ... as it left
  // them); fresh: with an empty root disk, a reinstalled machine.
  bool stop_node(const std::string& name, int grace_ms = kStopGraceMs);
  bool crash_node(const std::string& name);
  bool start_node(const std::string& name, bool fresh = false);
  // Cuts one node off the cluster network (and back in). Both sides then
  // get "No route to host" at once, instead of waiting on a dead link.
  bool cut(const std::string& name);
  bool heal(const std::string& name);

  // Runs argv inside a running node, with the node's environment variables
  // added, and returns its status and output.
  ExecResult exec(const std::string& node, const std::vector<std::string>& argv, int timeout_ms = 60000);
  // Moves the calling process (single-threaded) into a running node and sets
  // the node's environment variables; for a following exec.
  bool join(const std::string& node);

  std::vector<ClusterNode> nodes();
  // Processes of a running node whose program file is named exe, by pid.
  std::vector<pid_t> processes(const std::string& node, const std::string& exe);
  // First process of the cluster's switch namespace, 0 when there is none.
  pid_t switch_pid();
  const std::string& dir() const { return dir_; }
  // Text of the last failure.
  const std::string& error() const { return err_; }

 private:
  void end_guard();
  bool halt(const std::string& name, int grace_ms);

  std::string dir_;
  std::string err_;
  std::string id_;  // of the cluster this object started
  bool owner_ = false;
  pid_t guard_ = 0;
};

// Stops what a state directory records (see Cluster::stop); true when
// nothing of the cluster is left, also when there was none.
bool stop_cluster(const std::string& dir, const std::vector<std::string>& keep, std::string* err);

}  // namespace mdsim
