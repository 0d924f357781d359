// The node daemon and device binding on simulated clusters, each row a
// ratio against a baseline measured in the same run (the two alternating
// in blocks where they can), five times over, reported as min/median/max:
//   - a null call to rpc.nodeproxyd against one to a minimal rpcgen server
//     (goal: at most 1.1 in every series);
//   - a proxied /bin/true against running it here plus one null call
//     (goal: at most 1.3);
//   - binding the device trees on 8 nodes against binding on 1 node
//     (goal: at most 1.5);
// and 2,000 proxied commands within a minute, each from a process of its
// own, which must all succeed without running out of reserved ports.
// Run as root on the build host: bench/bench_nodeproxyd [SCALE] (SCALE
// multiplies the iteration counts, default 1).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"

namespace {

namespace fs = std::filesystem;

const std::string kBuild = BENCH_BUILD_DIR;
const std::string kMdcbench = kBuild + "/bench/mdcbench";
const std::string kKxadm = kBuild + "/platform/kxsim/kxadm";

// Failures unwind, so that every cluster started is stopped again.
struct Failure {
  std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

struct Bench {
  std::string top;
  mdsim::Cluster cluster;

  ~Bench() { stop(); }

  void start(int nodes) {
    char tmpl[] = "/tmp/bench-nodeproxyd.XXXXXX";
    if (!mkdtemp(tmpl)) fail("cannot make a state directory");
    top = tmpl;
    std::string hooks = top + "/hooks";
    fs::create_directories(hooks);
    for (const char* hook : {"20-plugin", "30-cluster-member", "40-nodeproxyd"})
      fs::create_symlink(std::string(BENCH_SOURCE_DIR) + "/platform/sim/boot.d/" + hook, hooks + "/" + hook);
    mdsim::ClusterOptions o;
    o.dir = top + "/state";
    o.nodes = nodes;
    o.hooks_dir = hooks;
    if (!cluster.start(o)) fail("cluster: " + cluster.error());
  }

  void stop() {
    if (top.empty()) return;
    cluster.stop();
    std::error_code ec;
    fs::remove_all(top, ec);
    top.clear();
  }

  std::string run(const std::string& node, const std::vector<std::string>& argv) {
    auto r = cluster.exec(node, argv, 600000);
    if (r.status != 0) fail(argv[0] + " on " + node + ": " + r.err);
    return r.out;
  }

  // The two times per operation of a paired mdcbench loop.
  std::pair<double, double> paired(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), kMdcbench);
    std::string out = run(node, args);
    double a = 0, b = 0;
    if (std::sscanf(out.c_str(), "a_ns=%lf b_ns=%lf", &a, &b) != 2 || b <= 0) fail("no timing from mdcbench: " + out);
    return {a, b};
  }

  // Nanoseconds per operation reported by mdcbench.
  double timed(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), kMdcbench);
    std::string out = run(node, args);
    auto at = out.find("ns_per_op=");
    if (at == std::string::npos) fail("no timing from mdcbench: " + out);
    return std::atof(out.c_str() + at + 10);
  }
};

constexpr int kSeries = 5;

// The host's share of time with tasks waiting for a processor over the last
// 10 s, which tells how far the figures are disturbed by others.
std::string cpu_pressure() {
  FILE* f = std::fopen("/proc/pressure/cpu", "r");
  if (!f) return "unknown";
  char line[256] = "";
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
  std::fclose(f);
  const char* at = std::strstr(line, "avg10=");
  if (!at) return "unknown";
  std::string v = at + 6;
  return v.substr(0, v.find(' ')) + "% some avg10";
}

// One row: the ratio of each series, min/median/max, and the times of the
// median series.
struct Row {
  std::vector<double> ratios;
  std::vector<std::pair<double, double>> times;
};

void add(Row& row, double a, double b) {
  row.ratios.push_back(a / b);
  row.times.emplace_back(a, b);
}

void report(const char* what, const char* a, const char* b, const Row& row, double goal) {
  std::vector<size_t> order(row.ratios.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return row.ratios[x] < row.ratios[y]; });
  size_t mid = order[order.size() / 2];
  double hi = row.ratios[order.back()];
  std::printf("%-22s %-18s %9.1f us  %-22s %9.1f us  ratio min %.2f median %.2f max %.2f  (goal <= %.1f%s)\n",
              what, a, row.times[mid].first / 1000, b, row.times[mid].second / 1000, row.ratios[order.front()],
              row.ratios[mid], hi, goal, hi <= goal ? "" : ", missed");
}

Row bind_ratios(long n) {
  const int kNodes = 8;
  Bench b;
  b.start(kNodes);
  for (int set = 1; set <= 4; ++set) {
    std::vector<std::string> argv = {kKxadm, "service", "add", "plx", "set" + std::to_string(set)};
    for (int i = 1; i <= kNodes; ++i) argv.push_back("node" + std::to_string(i));
    argv.insert(argv.end(), {"--prop", "index=" + std::to_string(set), "--prop", "state=commit"});
    b.run("node1", argv);
  }
  // Binding on one node is the same cluster with every other node down.
  auto others = [&](const char* how) {
    for (int i = 2; i <= kNodes; ++i) b.run("node1", {kKxadm, "node", how, "node" + std::to_string(i)});
  };
  Row row;
  std::vector<double> shares;
  for (int k = 0; k < kSeries; ++k) {
    double all = b.timed("node1", {"bindall", std::to_string(n)});
    shares.push_back(b.timed("node1", {"rbind", "node" + std::to_string(kNodes), std::to_string(n)}));
    others("down");
    double one = b.timed("node1", {"bindall", std::to_string(n)});
    others("up");
    add(row, all, one);
  }
  b.stop();
  // What one other node's binding costs on its own, for reading the ratio:
  // the floor of binding on all nodes is the slowest of those.
  std::sort(shares.begin(), shares.end());
  std::printf("%-22s one other node alone through its daemon: median %.1f us\n", "", shares[shares.size() / 2] / 1000);
  return row;
}

int run(long scale) {
  Bench b;
  b.start(2);
  b.run("node2", {kBuild + "/bench/minimal_server"});
  std::string nulls = std::to_string(10000 * scale);
  std::string runs = std::to_string(200 * scale);
  Row null_row, proxy_row;
  for (int k = 0; k < kSeries; ++k) {
    auto [daemon, minimal] = b.paired("node1", {"nullpair", "node2", "0x20000777", nulls});
    add(null_row, daemon, minimal);
    auto [proxied, local] = b.paired("node1", {"proxypair", "node2", runs});
    add(proxy_row, proxied, local);
  }
  report("null call round trip", "rpc.nodeproxyd", "minimal rpcgen server", null_row, 1.1);
  report("/bin/true", "proxied to node2", "local + one null call", proxy_row, 1.3);

  // Each process makes a connection of its own from a reserved port of
  // node1: far more than there are reserved ports.
  std::string burst = b.run("node1", {kMdcbench, "spawn", "node2", "2000"});
  long failures = -1, ms = 0, time_wait = -1;
  std::sscanf(burst.c_str(), "failures=%ld elapsed_ms=%ld time_wait=%ld", &failures, &ms, &time_wait);
  std::printf("%-22s %ld processes in %.1f s: %ld failures (must be 0), %ld reserved ports in TIME_WAIT%s\n",
              "proxied burst", 2000L, ms / 1000.0, failures, time_wait, ms <= 60000 ? "" : " (over a minute)");
  b.stop();

  Row bind_row = bind_ratios(std::min(20 * scale, 100L));
  report("binding on all nodes", "8 nodes", "1 node", bind_row, 1.5);
  std::printf("(CPU pressure of the host: %s)\n", cpu_pressure().c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (geteuid() != 0) fail("needs root (it starts simulated clusters)");
    return run(argc > 1 ? std::max(1L, std::atol(argv[1])) : 1);
  } catch (const Failure& f) {
    std::fprintf(stderr, "bench_nodeproxyd: %s\n", f.what.c_str());
    return 1;
  }
}
