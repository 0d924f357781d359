// The framework on the cluster engine: the time for a property set to be
// acknowledged (applied in agreed order on every node) on 3 and on 8 nodes
// (goal: ratio 8/3 at most 1.5), and the time for the other nodes to see a
// stopped node as down.
//
// Runs as root; each cluster lives in a temporary directory removed at the end.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <cluster_framework.h>
#include "cluster.h"
#include "kxsim_admin.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSets = 300;
constexpr int kTokenMs = 1000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Milliseconds per acknowledged property set, made from inside node1.
double set_latency(mdsim::Cluster& c) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double per = -1;
    if (c.join("node1") && kxsim::add_service("plx", "blue", {"node1", "node2"}, {}) == KX_OK) {
      auto t0 = Clock::now();
      int i = 0;
      while (i < kSets && kxsim::set_property("blue", "k", std::to_string(i)) == KX_OK) ++i;
      if (i == kSets) per = ms_since(t0) / kSets;
    }
    _exit(write(fds[1], &per, sizeof per) == sizeof per ? 0 : 1);
  }
  close(fds[1]);
  double per = -1;
  if (read(fds[0], &per, sizeof per) != sizeof per) per = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return per;
}

// Milliseconds from the stop of the last node until node1 no longer lists it
// online (polled from outside: a few tens of ms of that are the polling).
double seen_down(mdsim::Cluster& c, const std::string& last) {
  auto t0 = Clock::now();
  if (!c.stop_node(last)) return -1;
  for (;;) {
    auto r = c.exec("node1", {KXADM_BIN, "show", "nodes"});
    if (r.status == 0 && r.out.find(last + " down") != std::string::npos) return ms_since(t0);
    if (ms_since(t0) > 30000) return -1;
    usleep(10000);
  }
}

bool measure(int nodes, double& latency, double& down) {
  char tmpl[] = "/tmp/bench_engine.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  std::string top = tmpl;
  fs::create_directories(top + "/hooks");
  fs::create_directories(top + "/state/shared");
  FILE* f = std::fopen((top + "/state/shared/corosync-token").c_str(), "w");
  if (f) {
    std::fprintf(f, "%d\n", kTokenMs);
    std::fclose(f);
  }
  mdsim::ClusterOptions o;
  o.dir = top + "/state";
  o.nodes = nodes;
  o.hooks_dir = top + "/hooks";
  o.framework = "corosync";
  mdsim::Cluster c;
  bool ok = c.start(o);
  if (!ok) std::fprintf(stderr, "cluster of %d: %s\n", nodes, c.error().c_str());
  if (ok) {
    latency = set_latency(c);
    std::string last = "node";
    last += std::to_string(nodes);
    down = seen_down(c, last);
    ok = latency > 0 && down > 0;
    c.stop();
  }
  fs::remove_all(top);
  return ok;
}

}  // namespace

int main() {
  double l3, d3, l8, d8;
  if (!measure(3, l3, d3) || !measure(8, l8, d8)) return 1;
  std::printf("property set acknowledged (mean of %d, token %d ms):\n", kSets, kTokenMs);
  std::printf("  3 nodes  %8.3f ms\n", l3);
  std::printf("  8 nodes  %8.3f ms   ratio 8/3 %.2f (goal <= 1.5)\n", l8, l8 / l3);
  std::printf("stopped node seen down by the others:\n");
  std::printf("  3 nodes  %8.0f ms\n  8 nodes  %8.0f ms\n", d3, d8);
  return 0;
}
