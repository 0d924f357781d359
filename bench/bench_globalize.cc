// globalize -a on a simulated cluster of three nodes, converting a set of 10
// and a set of 1,000 components (stripes of ten components, five components
// a drive, built with ctd names as a host outside a cluster builds them):
// the time per component, which should not grow with the set (goal: ratio
// <= 1.2 between the two), and where the time goes, from the moments the
// progress lines arrive: the take and the service, each swapcomp run, what
// follows it in globalize (the set-daemon refresh), the drive records, and
// the proxied runs on the other two nodes.
//
//   bench_globalize [COMPONENTS...]   (default: 10 1000; multiples of 10)
//
// Runs as root; the cluster lives in a temporary directory removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerDrive = 5;   // data slices of a drive (globalize_slices)
constexpr int kPerUnit = 10;   // components of a stripe
constexpr size_t kDrivesPerCall = 20;
const int kSlices[kPerDrive] = {0, 1, 3, 4, 5};
const char* const kNodes[] = {"node1", "node2", "node3"};

mdsim::Cluster cluster;
std::string shared_dir;

bool run(const std::string& node, const std::vector<std::string>& argv) {
  auto r = cluster.exec(node, argv, 3600000);
  if (r.status != 0)
    std::fprintf(stderr, "%s: %s failed (%d): %s%s\n", node.c_str(), argv[0].c_str(), r.status, r.out.c_str(),
                 r.err.c_str());
  return r.status == 0;
}

std::string out_of(const std::string& node, const std::vector<std::string>& argv) {
  auto r = cluster.exec(node, argv, 3600000);
  return r.status == 0 ? r.out : std::string();
}

Clock::time_point bench_start = Clock::now();

// Set-up progress on standard error, with the seconds since the start.
void progress(const std::string& what) {
  std::fprintf(stderr, "%8.1f s  %s\n", std::chrono::duration<double>(Clock::now() - bench_start).count(),
               what.c_str());
}

int next_disk = 0;
// Shared disks every node names alike, each labelled with five data slices.
std::vector<std::string> new_drives(int n) {
  std::vector<std::string> names;
  // Made in one call: a program run on a node costs more than a disk.
  std::istringstream ids(out_of("node1", {DISKSIM_BIN, "create", "--size", "16M", "--count", std::to_string(n)}));
  for (int i = 0; i < n; ++i, ++next_disk) {
    std::string id;
    if (!std::getline(ids, id)) return {};
    // Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
    std::string name = "c";
    name += std::to_string(3 + next_disk / 100);
    name += 't';
    name += std::to_string(next_disk % 100);
    name += "d0";
    for (const char* node : kNodes)
      if (id.empty() || !run("node1", {DISKSIM_BIN, "attach", id, node, name})) return {};
    names.push_back(name);
  }
  for (const char* node : kNodes)
    if (!run(node, {DISKSIM_BIN, "devices"})) return {};
  progress(std::to_string(n) + " drives made and attached");
  std::vector<std::string> label = {SLICES_BIN};
  label.insert(label.end(), names.begin(), names.end());
  if (!run("node1", label)) return {};
  return names;
}

// Set set with components stripe components on new drives, its units made
// on node1 and the set released again.
bool make_set(const std::string& set, int components) {
  std::vector<std::string> drives = new_drives((components + kPerDrive - 1) / kPerDrive);
  if (drives.empty()) return false;
  if (!run("node1", {"/usr/sbin/dgadm", "-s", set, "-a", "-h", "node1", "node2", "node3"})) return false;
  // In calls of a few drives: the set daemon bounds the size of one request.
  // Drives join a set that has some only on the host that owns it.
  for (size_t at = 0; at < drives.size(); at += kDrivesPerCall) {
    // Replicas of 3,000 blocks (two on slice 7 still fit): the image of a
    // thousand components outgrows the default size.
    std::vector<std::string> add = {"/usr/sbin/dgadm", "-s", set, "-a", "-S", "3000"};
    add.insert(add.end(), drives.begin() + at, drives.begin() + std::min(drives.size(), at + kDrivesPerCall));
    if (!run("node1", add) || (at == 0 && !run("node1", {"/usr/sbin/dgadm", "-s", set, "-C", "take"})))
      return false;
    progress(set + ": " + std::to_string(std::min(drives.size(), at + kDrivesPerCall)) + " drives in the set");
  }
  std::ofstream cf(shared_dir + "/units-" + set + ".cf");
  for (int u = 0; u * kPerUnit < components; ++u) {
    cf << set << "/d" << (u + 1) << " 1 " << kPerUnit;
    for (int c = u * kPerUnit; c < (u + 1) * kPerUnit; ++c)
      cf << ' ' << drives[c / kPerDrive] << 's' << kSlices[c % kPerDrive];
    cf << '\n';
  }
  if (!cf.flush()) return false;
  bool ok = run("node1", {UNITCFG_BIN, "-s", set, "init", "-f", "/var/lib/mdsim/cluster/units-" + set + ".cf"}) &&
            run("node1", {"/usr/sbin/dgadm", "-s", set, "-C", "release"});
  progress(set + ": units made, set released");
  return ok;
}

// One timed run of globalize -a, split by its stamped progress lines.
struct Split {
  double total = 0;         // the whole command, as the caller sees it
  double service = 0;       // node1: take, service, rereads, up to the first unit
  double swapcomp = 0;      // node1: the swapcomp runs, from their line to their own report
  double after_swap = 0;    // node1: from each report to the next step (exit, refresh, bookkeeping)
  double drives = 0;        // node1: drive records, replicas, host slots
  double node2 = 0, node3 = 0;  // the proxied runs
  int swaps = 0;
};

bool timed_globalize(const std::string& set, Split& s) {
  auto t0 = Clock::now();
  auto r = cluster.exec("node1", {STAMP_BIN, "/usr/sbin/globalize", "-a", "-v", "-s", set}, 3600000);
  s.total = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.status != 0) {
    std::fprintf(stderr, "globalize -a -s %s failed (%d):\n%s%s\n", set.c_str(), r.status, r.out.c_str(),
                 r.err.c_str());
    return false;
  }
  std::vector<std::pair<double, std::string>> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    lines.emplace_back(std::stod(line.substr(0, sp)), line.substr(sp + 1));
  }
  auto find = [&lines](const std::string& text, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].second.find(text) != std::string::npos) return i;
    return lines.size();
  };
  size_t units = find("... Stripe", 0), drives = find("... DriveRec", 0), to2 = find("Proxy command to: node2", 0),
         to3 = find("Proxy command to: node3", 0);
  if (units >= lines.size() || drives >= lines.size() || to2 >= lines.size() || to3 >= lines.size()) {
    std::fprintf(stderr, "globalize -a -s %s: steps missing in its output:\n%s\n", set.c_str(), r.out.c_str());
    return false;
  }
  auto at = [&lines, &s](size_t i) { return i < lines.size() ? lines[i].first : s.total; };
  s.service = at(units);
  for (size_t i = find("swapcomp -c", units); i < drives; i = find("swapcomp -c", i + 1)) {
    size_t report = find(" is renamed ", i), next = report + 1;
    if (report >= drives) break;
    s.swapcomp += at(report) - at(i);
    s.after_swap += at(next) - at(report);
    ++s.swaps;
  }
  // The proxy's output, its own first line included, comes when the remote
  // run has ended: each proxied run lasts from the line before its block.
  s.drives = at(to2 - 1) - at(drives);
  s.node2 = at(to2) - at(to2 - 1);
  s.node3 = at(to3) - at(to3 - 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 1000};
  for (int n : sizes)
    if (n < kPerUnit || n % kPerUnit != 0) {
      std::fprintf(stderr, "usage: bench_globalize [COMPONENTS...]  (multiples of %d)\n", kPerUnit);
      return 2;
    }
  char tmpl[] = "/tmp/bench_globalize.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string top = tmpl;
  fs::create_directories(top + "/hooks");
  for (const char* hook : {"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd",
                           "55-dgadm", "57-globalize"})
    fs::create_symlink(std::string(MD_SOURCE_DIR) + "/platform/sim/boot.d/" + hook, top + "/hooks/" + hook);
  mdsim::ClusterOptions options;
  options.dir = top + "/state";
  options.nodes = 3;
  options.hooks_dir = top + "/hooks";
  shared_dir = options.dir + "/shared";
  int rc = 1;
  if (!cluster.start(options)) {
    std::fprintf(stderr, "cluster: %s\n", cluster.error().c_str());
  } else {
    std::vector<Split> splits(sizes.size());
    bool ok = true;
    for (size_t i = 0; ok && i < sizes.size(); ++i) {
      std::string set = "s";
      set += std::to_string(sizes[i]);
      ok = make_set(set, sizes[i]) && timed_globalize(set, splits[i]);
      if (ok) progress(set + ": globalize -a done");
    }
    if (ok) {
      std::printf("globalize -a -v on 3 nodes (stripes of %d components, %d a drive):\n", kPerUnit, kPerDrive);
      std::printf("%11s %9s %10s | %8s %9s %10s %8s | %8s %8s\n", "components", "total s", "per comp", "service",
                  "swapcomp", "after it", "drives", "node2", "node3");
      for (size_t i = 0; i < sizes.size(); ++i) {
        const Split& s = splits[i];
        std::printf("%11d %9.3f %8.2fms | %8.3f %9.3f %10.3f %8.3f | %8.3f %8.3f\n", sizes[i], s.total,
                    s.total / sizes[i] * 1000, s.service, s.swapcomp, s.after_swap, s.drives, s.node2, s.node3);
      }
      for (size_t i = 0; i < sizes.size(); ++i)
        std::printf("%d components: swapcomp %.2f ms a run, %.2f ms after each (%d runs)\n", sizes[i],
                    splits[i].swapcomp / splits[i].swaps * 1000, splits[i].after_swap / splits[i].swaps * 1000,
                    splits[i].swaps);
      const Split &a = splits.front(), &b = splits.back();
      int na = sizes.front(), nb = sizes.back();
      std::printf("per-component ratio %d/%d: %.2f whole run, %.2f units (goal <= 1.2)\n", nb, na,
                  (b.total / nb) / (a.total / na),
                  ((b.swapcomp + b.after_swap) / nb) / ((a.swapcomp + a.after_swap) / na));
      rc = 0;
    }
    if (!cluster.stop()) std::fprintf(stderr, "cluster stop: %s\n", cluster.error().c_str());
  }
  fs::remove_all(top);
  return rc;
}
