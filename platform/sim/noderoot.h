// Simulated node roots: a private view of the machine for one cluster node.
//
// A node is a machine of its own on the host's kernel: mount, UTS, IPC and
// PID namespaces (and, on request, a network namespace). Its root is an
// overlay over the host's root file system, entered with pivot_root, whose
// writes go to an upper layer of the node's own (a tmpfs, or a directory that
// survives the node: its root disk). /proc is the node's own, /sys read-only,
// /run and /tmp fresh tmpfs, /dev a small private device tree; the build and
// source trees are bound read-only at their own paths, so that a file the host
// replaces is seen at once. The host name is the node's name. Programs use the
// absolute paths they always use; nothing reaches the host's own files.
//
// The node's first process (its init) builds the root, then runs the node's
// main process and collects every process orphaned in the node. When the main
// process ends, init ends with its status, and with init every process of the
// node ends at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mdsim {

struct NodeOptions {
  std::string name = "mynode";   // host name inside the node
  bool new_net = false;          // also a private network namespace (loopback up)
  bool syslog = true;            // run a receiver on the node's /dev/log
  // Host directories made visible inside the node: {host path, node path}.
  std::vector<std::pair<std::string, std::string>> binds;
  // The same, read-only.
  std::vector<std::pair<std::string, std::string>> ro_binds;
  // Directory holding the root's upper layer ("upper" and "work" below it),
  // kept when the node ends: its root disk. Empty: a tmpfs that ends with it.
  std::string root_disk;
  // A directory laid over the host's root below the upper layer (the upper
  // layer an earlier node left, read-only): what was installed once for
  // many nodes. Empty: none.
  std::string image;
  // The node's own part of the cluster's global device namespace is
  // /global/.devices/node@<global_index>; its dev/md/shared directory is made
  // there (in the root, or in what a bind put there). 0: none.
  int global_index = 1;
  // The node is killed when the process that started it ends.
  bool die_with_parent = true;
};

// Turns the calling process into the main process of a fresh node. Must be
// called while the process has a single thread. Returns 0 in the node, or -1
// with a message on standard error. The calling process itself stays outside
// as the node's keeper: it never returns once the node is up, but ends with
// the main process's status (or its signal) when the node ends.
int enter_node(const NodeOptions& opts);

// Starts a fresh node whose main process runs fn; returns the pid of the
// node's init (it exits with fn's result, 125 when the node could not be
// built). prepare, when given, runs in init before the root is built (for
// redirections and the like).
pid_t fork_into_node(const NodeOptions& opts, const std::function<int()>& fn,
                     const std::function<void()>& prepare = {});

// Joins the namespaces of the node whose process is pid (mount, UTS, IPC,
// network and PID). A process cannot enter a PID namespace itself, only its
// children do: the caller forks, and join_node returns 0 in the child, which
// is in the node; the parent stays outside, waits, and exits with the child's
// status or signal. Returns -1 with errno set when the node cannot be joined.
// Single-threaded callers only.
int join_node(pid_t pid);

// Waits for a child and returns its exit status, or 128+signal when killed.
int wait_status(pid_t pid);

// Messages received so far by the node's system-log receiver, one per line,
// as sent ("<27>Dec 22 01:02:03 prog[12]: text"); a trailing newline of a
// message is dropped and inner newlines appear as the two characters "\n".
std::vector<std::string> syslog_lines();

// Waits up to timeout_ms for a received line containing needle.
bool wait_syslog(const std::string& needle, int timeout_ms);

// The node's part of the global device namespace: "/global/.devices/node@N".
std::string global_devices_dir(int index);

}  // namespace mdsim
