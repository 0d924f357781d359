// What hostile callers cost the daemons now that their connections are
// bounded, on simulated clusters. For rpc.nodeproxyd on node2 of three
// nodes: its memory and descriptors idle, while node1 holds 1,500 idle
// connections from an unprivileged user and after they close; and the
// latency of null calls from node3 (each on a new connection from a
// reserved port, as a member calls) when quiet, during that flood, during
// a flood of new connections from node1 and while node1 stalls in partial
// records of 64 KiB + 1, 512 KiB and just under 1 MiB. For rpc.dgd on node2
// of two nodes: the same while 10,000 idle connections come from one
// address, then from 100 addresses, with null calls from node1. Every
// figure is set against the quiet one of the same run.
//
// Each row: the daemon's descriptors (and how many more than quiet: the
// connections it kept), VmRSS and VmHWM, its processor use in the first and
// the second second after the state was set up (no calls meanwhile), then
// the median and the largest latency of the null calls, their ratios to
// the quiet row and the calls that failed, and what the flooding child
// reports.
//
// Run as root on the build host: build/bench/bench_bounds [CALLS]
// (null calls per figure, default 50). With MDSIM_BUILD_DIR set to the
// build of an older tree, the nodes run that build's daemons (and tools)
// under this tree's boot hooks, for a comparison; give few CALLS then, as
// each call to a wedged daemon waits out its 10 s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bounds_probe.h"
#include "cluster.h"
#include "mdc_prot.h"
#include "meta_error.h"
#include "raw_rpc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using probe::Child;
using probe::Latencies;

const char* const kNode2 = "10.213.0.2";
// The set daemon's program. Its protocol header is not included: both
// protocols define their own string array routine.
constexpr unsigned long kSetDaemonProg = 100229;
int g_calls = 50;

struct Failure {
  std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }

template <typename F>
xdrproc_t xdrproc(F* fn) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(fn));
}

bool node_daemon_null(CLIENT* cl) {
  mdc_bind_res_t res{};
  bool ok = mdc_null_1(nullptr, &res, cl) == RPC_SUCCESS && res.status.err_number == 0;
  xdr_free(xdrproc(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
  return ok;
}

bool set_daemon_null(CLIENT* cl) {
  md_error_t res{};
  timeval t{10, 0};
  bool ok = clnt_call(cl, NULLPROC, xdrproc(xdr_void), nullptr, xdrproc(xdr_md_error_t), reinterpret_cast<char*>(&res),
                      t) == RPC_SUCCESS &&
            res.errclass == MDEC_VOID;
  xdr_free(xdrproc(xdr_md_error_t), reinterpret_cast<char*>(&res));
  return ok;
}

// A simulated cluster booted with the given hooks, stopped and removed at
// the end of the scope.
struct Sim {
  std::string top;
  mdsim::Cluster cluster;

  Sim(int nodes, const std::vector<const char*>& hooks) {
    char tmpl[] = "/tmp/bench-bounds.XXXXXX";
    if (!mkdtemp(tmpl)) fail("cannot make a state directory");
    top = tmpl;
    fs::create_directories(top + "/hooks");
    for (const char* hook : hooks)
      fs::create_symlink(std::string(BENCH_SOURCE_DIR) + "/platform/sim/boot.d/" + hook, top + "/hooks/" + hook);
    mdsim::ClusterOptions o;
    o.dir = top + "/state";
    o.nodes = nodes;
    o.hooks_dir = top + "/hooks";
    if (!cluster.start(o)) {
      std::error_code ec;
      fs::remove_all(top, ec);
      fail("cluster: " + cluster.error());
    }
  }
  ~Sim() {
    cluster.stop();
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  pid_t node(const std::string& name) {
    for (const auto& n : cluster.nodes())
      if (n.name == name) return n.pid;
    fail("no node " + name);
  }
  pid_t daemon(const std::string& name, const std::string& exe) {
    auto pids = cluster.processes(name, exe);
    if (pids.size() != 1) fail(std::to_string(pids.size()) + " processes " + exe + " on " + name);
    return pids[0];
  }
};

// One line of the table: the daemon's state and the null calls' latency.
struct Row {
  std::string phase;
  int fds = 0;
  long rss = 0, hwm = 0;
  // Per cent of one processor in the first and the second second after
  // the state was set up, without calls.
  double cpu = 0, cpu_later = 0;
  Latencies calls;
  std::string note;
};

// The daemon's share of one processor over the next second.
double cpu_percent(pid_t daemon) {
  long long t0 = probe::cpu_ns(daemon);
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double wall = std::chrono::duration<double, std::nano>(Clock::now() - w0).count();
  return 100.0 * static_cast<double>(probe::cpu_ns(daemon) - t0) / wall;
}

// Measures the daemon as it is now; calls makes the timed null calls.
Row measure(const std::string& phase, pid_t daemon, const std::function<Latencies()>& calls) {
  Row r;
  r.phase = phase;
  r.cpu = cpu_percent(daemon);
  r.cpu_later = cpu_percent(daemon);
  r.calls = calls();
  r.fds = probe::descriptors(daemon);
  r.rss = probe::status_kb(daemon, "VmRSS");
  r.hwm = probe::status_kb(daemon, "VmHWM");
  return r;
}

void print_table(const char* title, const std::vector<Row>& rows) {
  std::printf("\n%s (+fds and ratios: against the quiet row)\n", title);
  std::printf("%-44s %6s %6s %9s %9s %5s %5s %10s %10s %8s %8s %6s  %s\n", "phase", "fds", "+fds", "VmRSS kB",
              "VmHWM kB", "CPU1%", "CPU2%", "median us", "max us", "x median", "x max", "failed", "note");
  const Row& q = rows.front();
  for (const Row& r : rows) {
    std::printf("%-44s %6d %+6d %9ld %9ld %5.1f %5.1f ", r.phase.c_str(), r.fds, r.fds - q.fds, r.rss, r.hwm, r.cpu,
                r.cpu_later);
    if (r.calls.us.empty())
      std::printf("%10s %10s %8s %8s ", "-", "-", "-", "-");  // none answered
    else
      std::printf("%10.0f %10.0f %8.2f %8.2f ", r.calls.median(), r.calls.max(), r.calls.median() / q.calls.median(),
                  r.calls.max() / q.calls.max());
    std::printf("%6d  %s\n", r.calls.failed, r.note.c_str());
  }
  std::fflush(stdout);
}

// Waits until the daemon holds no more descriptors than it did quiet.
void settle(pid_t daemon, int quiet_fds) {
  for (int i = 0; i < 200 && probe::descriptors(daemon) > quiet_fds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string ms_since(Clock::time_point t0) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) + " ms";
}

// Drops root for uid (65534: an unprivileged user) after raising the
// descriptor limit that it keeps.
bool become(uid_t uid, rlim_t fds) {
  if (!probe::raise_fd_limit(fds)) return false;
  return uid == 0 || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
}

// count connections to addr:port, spread over the source addresses from
// (the node's own address when empty), left idle until released.
probe::Work idle_flood(const std::string& addr, int port, int count, uid_t uid, std::vector<std::string> from = {""}) {
  return [=](const std::function<void()>& ready, const std::function<bool(int)>& stopping) -> std::string {
    if (!become(uid, static_cast<rlim_t>(count) + 64)) return "cannot set up the user";
    std::vector<int> fds;
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      int fd = probe::connect_tcp(addr, port, false, 2000, from[static_cast<size_t>(i) % from.size()]);
      if (fd >= 0) fds.push_back(fd);
    }
    std::string note = std::to_string(fds.size()) + " connected in " + ms_since(t0);
    ready();
    while (!stopping(-1)) {
    }
    return note;
  };
}

// New connections from an unprivileged user as fast as they go, the
// newest keep connections held and older ones closed.
probe::Work churn_flood(const std::string& addr, int port, size_t keep) {
  return [=](const std::function<void()>& ready, const std::function<bool(int)>& stopping) -> std::string {
    if (!become(65534, keep + 64)) return "cannot set up the user";
    std::deque<int> fds;
    long made = 0, refused = 0;
    bool told = false;
    auto t0 = Clock::now();
    while (!stopping(0)) {
      int fd = probe::connect_tcp(addr, port, false, 1000);
      if (fd < 0) {
        ++refused;
        continue;
      }
      ++made;
      fds.push_back(fd);
      if (fds.size() > keep) {
        close(fds.front());
        fds.pop_front();
      }
      if (!told && fds.size() == keep) {
        ready();
        told = true;
      }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    char note[128];
    std::snprintf(note, sizeof note, "%ld connections in %.1f s (%.0f/s), %ld failed", made, s,
                  static_cast<double>(made) / s, refused);
    return note;
  };
}

// One connection that announces a record of size bytes, sends sent of
// them and then nothing until released.
probe::Work stalled_record(const std::string& addr, int port, uint32_t size, size_t sent) {
  return [=](const std::function<void()>& ready, const std::function<bool(int)>& stopping) -> std::string {
    int fd = probe::connect_tcp(addr, port, false);
    std::vector<char> part(sent, 'p');
    if (fd < 0 || !rawrpc::send_all(fd, rawrpc::record_mark(size)) || !rawrpc::send_all(fd, part))
      return "cannot send the partial record";
    ready();
    while (!stopping(-1)) {
    }
    return std::to_string(sent) + " of " + std::to_string(size) + " bytes sent";
  };
}

// The figures of one held state: the child that holds it, measured, then
// released; its report is the row's note.
Row held(const std::string& phase, pid_t daemon, pid_t from_node, const probe::Work& work,
         const std::function<Latencies()>& calls) {
  Child c(from_node, work);
  if (!c.ready()) fail(phase + ": the holding child did not get ready: " + c.release());
  Row r = measure(phase, daemon, calls);
  r.note = c.release();
  return r;
}

std::function<Latencies()> timed_calls(pid_t from_node, int port, unsigned long prog, probe::NullCall call) {
  return [=] {
    Latencies l = probe::from_text(probe::in_node(from_node, [&] {
      return probe::to_text(probe::null_calls(kNode2, port, prog, call, g_calls));
    }));
    if (l.failed < 0) fail("the null calls' child failed");
    return l;
  };
}

int port_of(pid_t node, unsigned long prog) {
  int port = std::atoi(probe::in_node(node, [&] { return std::to_string(probe::rpc_port(kNode2, prog)); }).c_str());
  if (port <= 0) fail("program " + std::to_string(prog) + " is not registered on node2");
  return port;
}

void node_daemon() {
  Sim sim(3, {"20-plugin", "30-cluster-member", "40-nodeproxyd"});
  pid_t daemon = sim.daemon("node2", "rpc.nodeproxyd");
  pid_t node1 = sim.node("node1"), node3 = sim.node("node3");
  int port = port_of(node3, MDC_PROG);
  auto calls = timed_calls(node3, port, MDC_PROG, node_daemon_null);
  calls();  // the first calls warm the daemon up

  std::vector<Row> rows{measure("quiet", daemon, calls)};
  const int quiet_fds = rows[0].fds;
  rows.push_back(held("1,500 idle from node1, unprivileged user", daemon, node1,
                      idle_flood(kNode2, port, 1500, 65534), calls));
  settle(daemon, quiet_fds);
  rows.push_back(measure("after those closed", daemon, calls));
  rows.push_back(held("flood of new connections from node1", daemon, node1, churn_flood(kNode2, port, 1500), calls));
  settle(daemon, quiet_fds);
  for (uint32_t size : {65536u + 1, 512u << 10, (1u << 20) - 1}) {
    for (size_t sent : {size_t{1000}, size_t{size - 1}}) {
      std::string phase = "record of " + std::to_string(size) + " stalled after " + std::to_string(sent);
      rows.push_back(held(phase, daemon, node1, stalled_record(kNode2, port, size, sent), calls));
    }
  }
  settle(daemon, quiet_fds);
  rows.push_back(measure("after all that", daemon, calls));
  print_table("rpc.nodeproxyd on node2, null calls from node3", rows);
}

void set_daemon() {
  Sim sim(2, {"50-dgd"});
  pid_t daemon = sim.daemon("node2", "rpc.dgd");
  pid_t node1 = sim.node("node1"), node2 = sim.node("node2");
  int port = port_of(node1, kSetDaemonProg);
  auto calls = timed_calls(node1, port, kSetDaemonProg, set_daemon_null);
  calls();

  std::vector<Row> rows{measure("quiet", daemon, calls)};
  const int quiet_fds = rows[0].fds;
  // From inside node2, over its loopback, where any number of source
  // addresses are at hand.
  rows.push_back(held("10,000 idle from one address", daemon, node2,
                      idle_flood("127.0.0.1", port, 10000, 0, {"127.0.0.2"}), calls));
  settle(daemon, quiet_fds);
  std::vector<std::string> many;
  for (int a = 1; a <= 100; ++a) many.push_back("127.0.3." + std::to_string(a));
  rows.push_back(held("10,000 idle from 100 addresses", daemon, node2, idle_flood("127.0.0.1", port, 10000, 0, many),
                      calls));
  settle(daemon, quiet_fds);
  rows.push_back(measure("after those closed", daemon, calls));
  print_table("rpc.dgd on node2, null calls from node1", rows);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (geteuid() != 0) fail("needs root (it starts simulated clusters)");
    if (argc > 1) g_calls = std::max(1, std::atoi(argv[1]));
    node_daemon();
    set_daemon();
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "bench_bounds: %s\n", f.what.c_str());
    return 1;
  }
}
