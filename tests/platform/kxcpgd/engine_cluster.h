// A simulated cluster on the cluster engine, with a short token time-out,
// and what its tests ask of it: each node's view, waits measured in
// milliseconds, and partitions into groups.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace mdtest {

inline constexpr int kTokenMs = 500;
// The engine notices a lost node after the token time-out and the consensus
// time-out (1.2 tokens) and then forms a new membership, and a node back
// once its link answers again; what a test waits for a node to be seen down
// or up, with room for a loaded machine.
inline constexpr int kMembershipBoundMs = 3 * kTokenMs + 4000;

struct NodeView {
  bool answered = false, member = false, quorate = false;
  unsigned long version = 0;
  std::vector<std::string> online;
  bool sees(const std::string& n) const;
};

class EngineCluster : public BootedCluster {
 protected:
  void boot_engine(int nodes, const std::vector<std::string>& hooks = {});
  NodeView view(const std::string& node);
  // Polls node's view until pred holds: the milliseconds it took since
  // since_ms (a steady-clock time, now_ms()), or -1 after limit_ms.
  long wait_view(const std::string& node, const std::function<bool(const NodeView&)>& pred, long long since_ms,
                 int limit_ms = kMembershipBoundMs + 5000);
  // Splits the cluster network into groups that do not reach each other.
  void partition(const std::vector<std::vector<std::string>>& groups, bool on);
  // kxadm on a node.
  mdsim::ExecResult kxadm(const std::string& node, const std::vector<std::string>& args);
  // Every running node's view and the end of its table daemon's log, for a
  // failure message.
  std::string diagnosis();
  // The node's listing of the "plx" services.
  std::string services(const std::string& node);
  static long long now_ms();
};

}  // namespace mdtest
