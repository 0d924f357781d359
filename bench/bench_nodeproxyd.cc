// The node daemon and device binding on simulated clusters, each against a
// baseline measured in the same run:
//   - a null call to rpc.nodeproxyd against one to a minimal rpcgen server;
//   - a proxied /bin/true against running it here plus one null call;
//   - binding the device trees on 8 nodes against binding on 1 node.
// Run as root on the build host: bench/bench_nodeproxyd [SCALE] (SCALE
// multiplies the iteration counts, default 1).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

  // Nanoseconds per operation reported by mdcbench.
  double timed(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), kMdcbench);
    std::string out = run(node, args);
    auto at = out.find("ns_per_op=");
    if (at == std::string::npos) fail("no timing from mdcbench: " + out);
    return std::atof(out.c_str() + at + 10);
  }

  // The best of a few runs, which is least disturbed by the rest of the host.
  double best(const std::string& node, const std::vector<std::string>& args, int runs = 3) {
    double t = timed(node, args);
    for (int i = 1; i < runs; ++i) t = std::min(t, timed(node, args));
    return t;
  }
};

void report(const char* what, const char* a, double ta, const char* b, double tb) {
  std::printf("%-28s %-24s %10.1f us   %-26s %10.1f us   ratio %.2f\n", what, a, ta / 1000, b, tb / 1000, ta / tb);
}

double bind_on(int nodes, long n) {
  Bench b;
  b.start(nodes);
  for (int set = 1; set <= 4; ++set) {
    std::vector<std::string> argv = {kKxadm, "service", "add", "plx", "set" + std::to_string(set)};
    for (int i = 1; i <= nodes; ++i) argv.push_back("node" + std::to_string(i));
    argv.insert(argv.end(), {"--prop", "index=" + std::to_string(set), "--prop", "state=commit"});
    b.run("node1", argv);
  }
  // Binding on 8 nodes takes 14 reserved ports of node1 (see above): one run.
  double t = b.best("node1", {"bindall", std::to_string(n)}, 1);
  b.stop();
  return t;
}

int run(long scale) {
  {
    Bench b;
    b.start(2);
    b.run("node2", {kBuild + "/bench/minimal_server"});
    std::string nulls = std::to_string(2000 * scale);
    double daemon = b.best("node1", {"null", "node2", "100281", nulls});
    double minimal = b.best("node1", {"null", "node2", "0x20000777", nulls});
    report("null call round trip", "rpc.nodeproxyd", daemon, "minimal rpcgen server", minimal);

    // Each proxied command takes two reserved ports of node1 (binder and
    // daemon), which stay in TIME_WAIT for a minute: one run only, and
    // at most a few hundred commands.
    std::string runs = std::to_string(std::min(100 * scale, 200L));
    double proxied = b.best("node1", {"proxy", "node2", runs}, 1);
    double local = b.best("node1", {"local", "node2", runs});
    report("/bin/true", "proxied to node2", proxied, "local + one null call", local);
    b.stop();
  }
  long binds = std::min(20 * scale, 25L);
  double eight = bind_on(8, binds);
  double one = bind_on(1, binds);
  report("binding on all nodes", "8 nodes", eight, "1 node", one);
  return 0;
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
