// A simulated cluster on the cluster engine for tests.
#include "engine_cluster.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace mdtest {

// Boots a simulated cluster on corosync and learns its state by running commands on the nodes and
// reading what they print. boot_engine comes first, and it sets the framework and the token
// time-out before booting. Waiting is repeated calls of view, each parsing one status line, until
// the caller's condition holds. Times are comparable only when they come from now_ms.
bool NodeView::sees(const std::string& n) const { return std::find(online.begin(), online.end(), n) != online.end(); }

// The monotonic clock does not jump when the time of day is set. 2 s and 345678901 ns give 2345.
long long EngineCluster::now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void EngineCluster::boot_engine(int nodes, const std::vector<std::string>& hooks) {
  options_.framework = "corosync";
  shared_files_.emplace_back("corosync-token", std::to_string(kTokenMs) + "\n");
  boot(hooks, nodes);
}

// A failed command or an unexpected first word gives a view with answered false, so callers
// waiting for a node to vanish must check that too.
NodeView EngineCluster::view(const std::string& node) {
  NodeView v;
  auto r = exec(node, {KXCPGD_BIN, "--status"}, 10000);
  // "node 1 member quorate version 5 online node1,node2"
  std::istringstream in(r.out);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  if (r.status != 0 || w.size() < 6 || w[0] != "node") return v;
  v.answered = true;
  v.member = w[2] == "member";
  // The state is one word or three, which shifts the rest: "quorate" is word 3 after "member" and
  // word 5 after "not a member".
  size_t at = v.member ? 3 : 5;  // "not a member"
  if (w.size() < at + 5) return v;
  v.quorate = w[at] == "quorate";
  at += v.quorate ? 1 : 2;  // "without quorum"
  if (w[at] != "version" || w[at + 2] != "online") return v;
  v.version = std::stoul(w[at + 1]);
  // The names are one word joined by commas, and a lone "-" stands for nobody.
  std::istringstream names(w[at + 3]);
  for (std::string n; std::getline(names, n, ',');)
    if (n != "-") v.online.push_back(n);
  return v;
}

long EngineCluster::wait_view(const std::string& node, const std::function<bool(const NodeView&)>& pred,
                              long long since_ms, int limit_ms) {
  for (;;) {
    NodeView v = view(node);
    // The clock is read after the view, so the result includes the time the command took. The
    // condition is tested before the limit, so there is at least one look, and a late success
    // still counts.
    long long now = now_ms();
    if (pred(v)) return static_cast<long>(now - since_ms);
    if (now - since_ms > limit_ms) return -1;
    usleep(20000);
  }
}

// With on, each node gets an unreachable route to every node outside its group: for groups of
// three and two, node1 gets two and node4 three. Healing deletes the same routes, so it needs the
// same groups.
void EngineCluster::partition(const std::vector<std::vector<std::string>>& groups, bool on) {
  auto nodes = cluster_->nodes();
  auto addr_of = [&](const std::string& name) {
    for (const auto& n : nodes)
      if (n.name == name) return n.addr;
    ADD_FAILURE() << "no node " << name;
    return std::string();
  };
  // Each node changes all its routes at once, so that the links between the
  // groups go (and come back) nearly together rather than one by one.
  for (size_t g = 0; g < groups.size(); ++g)
    for (const auto& a : groups[g]) {
      std::string batch;
      for (size_t h = 0; h < groups.size(); ++h)
        if (h != g)
          for (const auto& b : groups[h])
            batch += std::string("route ") + (on ? "add" : "del") + " unreachable " + addr_of(b) + "/32\n";
      // The batch is printf's format inside single quotes, so it must hold no quote or percent
      // sign.
      ok(a, {"sh", "-c", "printf '" + batch + "' | ip -batch -"});
    }
}

mdsim::ExecResult EngineCluster::kxadm(const std::string& node, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KXADM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec(node, argv);
}

std::string EngineCluster::diagnosis() {
  std::string out;
  for (const auto& n : cluster_->nodes()) {
    // Commands cannot run on a stopped node.
    if (!n.up) continue;
    out += n.name + ": " + exec(n.name, {KXCPGD_BIN, "--status"}, 10000).out;
    out += exec(n.name, {"tail", "-n", "8", "/var/log/kxcpgd.log"}, 10000).out;
    out += exec(n.name, {"corosync-cfgtool", "-s"}, 10000).out;
    out += exec(n.name, {"tail", "-n", "12", "/var/log/corosync/corosync.log"}, 10000).out;
  }
  return out;
}

std::string EngineCluster::services(const std::string& node) { return kxadm(node, {"show", "services", "plx"}).out; }

}  // namespace mdtest
