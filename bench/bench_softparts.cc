// Soft partitions on one component: time per create of the 1st, the 100th
// and the 1,000th partition (the extent walk and the listing of the
// component's partitions grow with their number: goal, the 1,000th at most
// 2 times the 100th), and the recovery of 1,000 partitions from their
// watermarks after the driver lost them.
//
// Runs as root: it enters a simulated node root of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "meta_sp.h"
#include "meta_units.h"
#include "namespace.h"
#include "noderoot.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

mdsetname_t* sp = nullptr;

bool create(int u) {
  // Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
  std::string unit = "d";
  unit += std::to_string(u);
  std::vector<std::string> words = {unit, "-p", "c1t0d0s0", "10b"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  md_error_t e = mdnullerror;
  mdsetname_t* tsp = sp;
  if (meta_init_name(&tsp, static_cast<int>(argv.size()), argv.data(), CMD_DOIT, &e) != 0) {
    mde_perror(&e, "%s", unit.c_str());
    return false;
  }
  return true;
}

// Seconds per create of partitions from to to - 1, created now.
double per_create(int from, int to) {
  double t0 = now();
  for (int u = from; u < to; ++u)
    if (!create(u)) return -1;
  return (now() - t0) / (to - from);
}

}  // namespace

int main(int argc, char** argv) {
  // A smaller count for profiling: bench_softparts N (the windows scale).
  int n = argc > 1 ? std::max(20, std::atoi(argv[1])) : 1000;
  mdsim::NodeOptions opts;
  opts.syslog = false;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "bench_softparts: cannot enter a node root (run as root)\n");
    return 1;
  }
  mkdir("/etc/lvm", 0755);
  mddrv::Limits l;
  l.units = 2048;
  md_error_t e = mdnullerror;
  int id = 0;
  if (mddrv::write_limits(l) != 0 || disksim::create_disk({}, id) != 0 ||
      disksim::attach(id, disksim::this_node(), "c1t0d0") != 0 || (sp = metasetname("", &e)) == nullptr) {
    std::fprintf(stderr, "bench_softparts: cannot make the disk\n");
    return 1;
  }
  // Windows of 5 creates around the 1st, the 100th and the 1,000th.
  int tenth = n / 10;
  double first = per_create(0, 5);
  double upto = per_create(5, tenth - 3);
  double hundredth = per_create(tenth - 3, tenth + 2);
  double rest = per_create(tenth + 2, n - 3);
  double thousandth = per_create(n - 3, n + 2);
  if (first < 0 || upto < 0 || hundredth < 0 || rest < 0 || thousandth < 0) return 1;
  std::printf("create: 1st %.2f ms, %dth %.2f ms, %dth %.2f ms per partition\n", first * 1e3, tenth, hundredth * 1e3,
              n, thousandth * 1e3);
  std::fflush(stdout);
  double ratio = thousandth / hundredth;
  std::printf("ratio 1,000th / 100th: %.2f (goal <= 2) %s\n", ratio, ratio <= 2 ? "met" : "MISSED");
  std::fflush(stdout);

  // The driver loses them all; the watermarks bring them back.
  for (int u = 0; u < n + 2; ++u)
    if (mddrv::set_unit_module(MD_MKMIN(0, static_cast<unsigned>(u)), "") != 0) return 1;
  metaflushnames(0);
  sp = metasetname("", &e);
  int fds[2];
  if (pipe(fds) != 0 || write(fds[1], "yes\n", 4) != 4) return 1;
  close(fds[1]);
  dup2(fds[0], 0);
  FILE* out = std::freopen("/dev/null", "w", stdout);
  mdsetname_t* tsp = sp;
  mdname_t* comp = metaname(&tsp, "c1t0d0s0", &e);
  std::vector<std::string> args = {"-d"};
  char* rargv[] = {args[0].data()};
  double t0 = now();
  int rc = comp == nullptr ? -1 : meta_recover_sp(sp, comp, 1, rargv, CMD_DOIT, &e);
  double took = now() - t0;
  if (out != nullptr) std::fflush(out);
  if (rc != 0) {
    mde_perror(&e, "recover");
    return 1;
  }
  std::fprintf(stderr, "recovery of %d partitions: %.2f s (%.2f ms per partition)\n", n + 2,
               took, took * 1e3 / (n + 2));
  return 0;
}
