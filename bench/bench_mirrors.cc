// Time per mirror of creating N mirrors from configuration lines, each on
// a stripe of its own, at N = 10 and at N = 200, in a set that holds the
// stripes of both runs. Goal: the time per mirror at 200 at most 1.2 times
// that at 10 (creating one mirror walks no list of all units).
//
// Runs as root: it enters a simulated node root of its own, makes the disks
// and the stripes (not measured), then creates and clears the mirrors.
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

constexpr int kRounds = 3;
constexpr int kStripes = 210;
constexpr int kFirstMirror = 500;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

mdsetname_t* sp = nullptr;

int init_line(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t sp_at = line.find(' ', at);
    if (sp_at == std::string::npos) sp_at = line.size();
    words.push_back(line.substr(at, sp_at - at));
    at = sp_at + 1;
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  md_error_t e = mdnullerror;
  mdsetname_t* tsp = sp;
  if (meta_init_name(&tsp, static_cast<int>(words.size()), argv.data(), CMD_DOIT, &e) != 0) {
    mde_perror(&e, "%s", line.c_str());
    return -1;
  }
  return 0;
}

bool make_stripes() {
  disksim::DiskSpec spec;
  spec.bytes = 16 << 20;
  for (int d = 0; d < kStripes / 2; ++d) {
    int id = 0;
    std::string drive = "c";
    drive += std::to_string(d / 100 + 1);
    drive += 't';
    drive += std::to_string(d % 100);
    drive += "d0";
    if (disksim::create_disk(spec, id) != 0 || disksim::attach(id, disksim::this_node(), drive) != 0) return false;
    for (int s : {0, 7}) {
      std::string line = "d";
      line += std::to_string(2 * d + (s == 7));
      line += " 1 1 ";
      line += drive;
      line += 's';
      line += std::to_string(s);
      if (init_line(line) != 0) return false;
    }
  }
  return true;
}

// Mirrors d<500 + i> of stripes d<first + i>, i below n; then cleared.
double per_mirror(int first, int n) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    metaflushnames(0);
    sp = metasetname("", nullptr);
    double t0 = now();
    for (int i = 0; i < n; ++i) {
      std::string line = "d";
      line += std::to_string(kFirstMirror + i);
      line += " -m d";
      line += std::to_string(first + i);
      if (init_line(line) != 0) return -1;
    }
    best = std::min(best, now() - t0);
    md_error_t e = mdnullerror;
    if (meta_mirror_reset(sp, nullptr, 0, &e) != 0) return mde_perror(&e, "clear"), -1;
  }
  return best / n;
}

}  // namespace

int main() {
  mdsim::NodeOptions opts;
  opts.syslog = false;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "bench_mirrors: cannot enter a node root (run as root)\n");
    return 1;
  }
  mkdir("/etc/lvm", 0755);
  mddrv::Limits l;
  l.units = 1024;
  md_error_t e = mdnullerror;
  if (mddrv::write_limits(l) != 0 || (sp = metasetname("", &e)) == nullptr || !make_stripes()) {
    std::fprintf(stderr, "bench_mirrors: cannot make the stripes\n");
    return 1;
  }
  double t10 = per_mirror(0, 10), t200 = per_mirror(10, 200);
  if (t10 < 0 || t200 < 0) return 1;
  std::printf("N =  10: %.1f us per mirror\nN = 200: %.1f us per mirror\n", t10 * 1e6, t200 * 1e6);
  double ratio = t200 / t10;
  std::printf("ratio 200 / 10: %.2f (goal <= 1.2) %s\n", ratio, ratio <= 1.2 ? "met" : "MISSED");
  return 0;
}
