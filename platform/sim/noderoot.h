// Simulated node roots: a private view of the machine for one cluster node.
//
// A node is a mount namespace and a UTS namespace (and, on request, a network
// namespace). Inside it /etc, /usr, /var and /tmp are overlays whose writes go
// to a tmpfs private to the node, /run is a fresh tmpfs, /dev is a small
// private device tree, and the host name is the node's name. Programs use the
// absolute paths they always use; nothing reaches the host's own files.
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
};

// Turns the calling process into the first process of a fresh node. Must be
// called while the process has a single thread. Returns 0, or -1 with a
// message on standard error.
int enter_node(const NodeOptions& opts);

// Runs fn in a child process that enters its own fresh node; returns the
// child's pid (the child exits with fn's result).
pid_t fork_into_node(const NodeOptions& opts, const std::function<int()>& fn);

// Joins the namespaces of the node whose first process is pid (mount, UTS and
// network). Returns 0 or -1 with errno set. Single-threaded callers only.
int join_node(pid_t pid);

// Waits for a child and returns its exit status, or 128+signal when killed.
int wait_status(pid_t pid);

// Messages received so far by the node's system-log receiver, one per line,
// as sent ("<27>Dec 22 01:02:03 prog[12]: text"); a trailing newline of a
// message is dropped and inner newlines appear as the two characters "\n".
std::vector<std::string> syslog_lines();

// Waits up to timeout_ms for a received line containing needle.
bool wait_syslog(const std::string& needle, int timeout_ms);

}  // namespace mdsim
