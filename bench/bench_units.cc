// Time per unit of reading and printing every stripe of the local set, from
// empty caches, with 100 and with 1,000 stripes in the set; and of the
// driver stand-in's get-unit request alone at both sizes. Goals: the
// library's time per unit at 1,000 at most 1.2 times that at 100 (no walk
// over all units per unit), the driver's within 2 times.
//
// Runs as root: it enters a simulated node root of its own, makes 500 disks
// and builds the stripes without the in-use scans (which are not measured).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "meta_units.h"
#include "noderoot.h"

namespace {

constexpr int kRounds = 7;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

mdsetname_t* sp = nullptr;
std::vector<std::string> slices;  // s0 and s7 of each disk: neither overlaps the other

bool make_disks(int n) {
  disksim::DiskSpec spec;
  spec.bytes = 16 << 20;
  for (int d = 0; d < n; ++d) {
    int id = 0;
    // Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
    std::string drive = "c";
    drive += std::to_string(d / 100 + 1);
    drive += 't';
    drive += std::to_string(d % 100);
    drive += "d0";
    if (disksim::create_disk(spec, id) != 0 || disksim::attach(id, disksim::this_node(), drive) != 0) return false;
    for (const char* s : {"s0", "s7"}) {
      std::string slice = drive;
      slice += s;
      slices.push_back(slice);
    }
  }
  return true;
}

// Units d<from> to d<to - 1>, one slice each.
bool make_units(int from, int to) {
  md_error_t e = mdnullerror;
  for (int u = from; u < to; ++u) {
    mdsetname_t* tsp = sp;
    md_comp_t comp{};
    comp.comp_name = metaname(&tsp, slices[static_cast<size_t>(u)].c_str(), &e);
    md_row_t row{};
    row.comps = {1, &comp};
    md_stripe_t s{};
    std::string unit = "d";
    unit += std::to_string(u);
    s.common.name = metaname(&tsp, unit.c_str(), &e);
    s.rows = {1, &row};
    if (comp.comp_name == nullptr || s.common.name == nullptr || meta_create_stripe(sp, &s, CMD_DOIT | CMD_UPDATE, &e) != 0) {
      mde_perror(&e, "d%d", u);
      return false;
    }
  }
  return true;
}

// The best of several rounds, per unit.
template <typename F>
double per_unit(int n, F&& round) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    metaflushnames(0);
    sp = metasetname("", nullptr);
    double t0 = now();
    if (!round()) return -1;
    best = std::min(best, now() - t0);
  }
  return best / n;
}

bool read_and_print() {
  md_error_t e = mdnullerror;
  FILE* null = std::fopen("/dev/null", "w");
  int rc = meta_stripe_print(sp, nullptr, "/dev/null", null, PRT_HEADER, &e);
  std::fclose(null);
  if (rc != 0) mde_perror(&e, "print");
  return rc == 0;
}

bool get_units(int n) {
  for (int u = 0; u < n; ++u) {
    md_error_t e = mdnullerror;
    uint32_t size = 0;
    md_i_get_unit_t req{};
    std::snprintf(req.md_driver.md_driver, sizeof req.md_driver.md_driver, "%s", MD_STRIPE);
    req.mnum = static_cast<minor_t>(u);
    if (metaioctl(MD_IOC_GET_UNIT, &req, &req.mde, "get") != 0) return mde_perror(&req.mde, "get d%d", u), false;
    size = req.size;
    std::vector<uint8_t> buf(size);
    req.mdp = reinterpret_cast<uintptr_t>(buf.data());
    if (metaioctl(MD_IOC_GET_UNIT, &req, &req.mde, "get") != 0) return mde_perror(&req.mde, "get d%d", u), false;
    (void)e;
  }
  return true;
}

// The name-space look-ups of the components alone, the same keys the
// readers ask for.
bool key_lookups(int n) {
  for (int u = 0; u < n; ++u) {
    md_error_t e = mdnullerror;
    mdsetname_t* tsp = sp;
    mdname_t* np = metaname(&tsp, slices[static_cast<size_t>(u)].c_str(), &e);
    char* name = np == nullptr ? nullptr : meta_getnmentbydev(0, MD_ANY_SIDE, np->dev, nullptr, nullptr, nullptr, &e);
    if (name == nullptr) return mde_perror(&e, "look-up %d", u), false;
    Free(name);
  }
  return true;
}

}  // namespace

int main() {
  mdsim::NodeOptions opts;
  opts.syslog = false;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "bench_units: cannot enter a node root (run as root)\n");
    return 1;
  }
  mkdir("/etc/lvm", 0755);
  mddrv::Limits l;
  l.units = 1024;
  md_error_t e = mdnullerror;
  if (mddrv::write_limits(l) != 0 || !make_disks(500) || (sp = metasetname("", &e)) == nullptr) {
    std::fprintf(stderr, "bench_units: cannot make the disks\n");
    return 1;
  }
  double lib[2], drv[2], nms[2];
  int sizes[2] = {100, 1000};
  for (int i = 0; i < 2; ++i) {
    if (!make_units(i == 0 ? 0 : sizes[0], sizes[i])) return 1;
    lib[i] = per_unit(sizes[i], read_and_print);
    drv[i] = per_unit(sizes[i], [&] { return get_units(sizes[i]); });
    nms[i] = per_unit(sizes[i], [&] { return key_lookups(sizes[i]); });
    if (lib[i] < 0 || drv[i] < 0 || nms[i] < 0) return 1;
    std::printf("N = %4d: read and print %.1f us per unit; driver get-unit %.1f us; a component's name-space entry %.1f us\n",
                sizes[i], lib[i] * 1e6, drv[i] * 1e6, nms[i] * 1e6);
  }
  double rl = lib[1] / lib[0], rd = drv[1] / drv[0];
  std::printf("ratio 1,000 / 100: library %.2f (goal <= 1.2) %s; driver %.2f (goal <= 2) %s; name space %.2f\n", rl,
              rl <= 1.2 ? "met" : "MISSED", rd, rd <= 2 ? "met" : "MISSED", nms[1] / nms[0]);
  return 0;
}
