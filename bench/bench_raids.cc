// Time per unit of creating RAID units of three columns in the local set,
// 10 of them and then 200, each set built from empty: through the
// configuration line (every check, the in-use scans over the set's units
// included) and through meta_create_raid with the checks of the columns
// left out; and, as the baseline of the same run, of creating
// concatenations of one slice. Goal: the RAID's time per unit at 200 at
// most 1.2 times that at 10.
//
// Runs as root: it enters a simulated node root of its own and makes 315
// disks. It holds the resync worker's lock, so the initialisations the
// creates start wait and are not measured.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "meta_units.h"
#include "noderoot.h"
#include "resync_worker.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

mdsetname_t* sp = nullptr;
std::vector<std::string> slices;  // s0 and s7 of each disk

bool make_disks(int n) {
  disksim::DiskSpec spec;
  spec.bytes = 16 << 20;
  for (int d = 0; d < n; ++d) {
    int id = 0;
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

// Concatenations d0 to d<n - 1> of one slice each from slice first on, as
// the baseline: what any create costs in this driver.
bool make_stripes(int n, size_t first) {
  md_error_t e = mdnullerror;
  for (int u = 0; u < n; ++u) {
    mdsetname_t* tsp = sp;
    md_comp_t comp{};
    comp.comp_name = metaname(&tsp, slices[first + static_cast<size_t>(u) * 3].c_str(), &e);
    md_row_t row{};
    row.comps = {1, &comp};
    md_stripe_t s{};
    std::string unit = "d";
    unit += std::to_string(u);
    s.common.name = metaname(&tsp, unit.c_str(), &e);
    s.rows = {1, &row};
    if (comp.comp_name == nullptr || s.common.name == nullptr || meta_create_stripe(sp, &s, CMD_DOIT | CMD_UPDATE, &e) != 0)
      return mde_perror(&e, "%s", unit.c_str()), false;
  }
  return true;
}

// Units d0 to d<n - 1>, columns from slice first on.
bool make_units(int n, bool lines, size_t first) {
  md_error_t e = mdnullerror;
  for (int u = 0; u < n; ++u) {
    std::string unit = "d";
    unit += std::to_string(u);
    std::vector<std::string> words{unit, "-r"};
    for (int c = 0; c < 3; ++c) words.push_back(slices[first + static_cast<size_t>(u) * 3 + static_cast<size_t>(c)]);
    mdsetname_t* tsp = sp;
    int rc;
    if (lines) {
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      rc = meta_init_name(&tsp, static_cast<int>(words.size()), argv.data(), CMD_DOIT, &e);
    } else {
      md_raidcol_t cols[3] = {};
      for (int c = 0; c < 3; ++c) cols[c].col_name = metaname(&tsp, words[2 + static_cast<size_t>(c)].c_str(), &e);
      md_raid_t r{};
      r.common.name = metaname(&tsp, unit.c_str(), &e);
      r.state = RUS_INIT;
      r.orig_ncol = 3;
      r.cols = {3, cols};
      rc = r.common.name == nullptr ? -1 : meta_create_raid(sp, &r, CMD_DOIT | CMD_UPDATE, &e);
    }
    if (rc != 0) {
      mde_perror(&e, "%s", unit.c_str());
      return false;
    }
  }
  return true;
}

enum class Kind { Line, Unchecked, Stripe };

// Seconds per unit of building n units in an empty set.
double per_unit(int n, Kind kind, size_t first) {
  md_error_t e = mdnullerror;
  metaflushnames(0);
  sp = metasetname("", &e);
  double t0 = now();
  if (kind == Kind::Stripe ? !make_stripes(n, first) : !make_units(n, kind == Kind::Line, first)) return -1;
  double t = now() - t0;
  if (meta_reset_all(sp, 0, &e) != 0) return mde_perror(&e, "clear"), -1;
  // The initialisations went with their units; let the worker's section settle.
  mddrv::resync_round(1);
  return t / n;
}

}  // namespace

int main() {
  mdsim::NodeOptions opts;
  opts.syslog = false;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "bench_raids: cannot enter a node root (run as root)\n");
    return 1;
  }
  mkdir("/etc/lvm", 0755);
  std::string lock = mddrv::kResyncWorkerLock;
  std::filesystem::create_directories(lock.substr(0, lock.rfind('/')));
  int held = open(mddrv::kResyncWorkerLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0 || mddrv::write_resync_pace(0) != 0) {
    std::fprintf(stderr, "bench_raids: cannot hold the resync worker\n");
    return 1;
  }
  mddrv::Limits l;
  l.units = 1024;
  md_error_t e = mdnullerror;
  if (mddrv::write_limits(l) != 0 || !make_disks(315) || (sp = metasetname("", &e)) == nullptr) {
    std::fprintf(stderr, "bench_raids: cannot make the disks\n");
    return 1;
  }
  const int sizes[2] = {10, 200};
  const char* what[] = {"RAID, configuration line:", "RAID, columns unchecked:", "baseline, concatenations:"};
  for (Kind kind : {Kind::Line, Kind::Unchecked, Kind::Stripe}) {
    double t[2];
    for (int i = 0; i < 2; ++i) {
      // The small set uses the last disks' slices, the large one the first.
      t[i] = per_unit(sizes[i], kind, i == 0 ? 600 : 0);
      if (t[i] < 0) return 1;
    }
    double ratio = t[1] / t[0];
    std::printf("%-27s N = 10: %7.1f us per unit; N = 200: %7.1f us per unit; ratio %.2f", what[static_cast<int>(kind)],
                t[0] * 1e6, t[1] * 1e6, ratio);
    if (kind == Kind::Stripe) std::printf("\n");
    else std::printf(" (goal <= 1.2) %s\n", ratio <= 1.2 ? "met" : "MISSED");
  }
  return 0;
}
