// The set operations across three hosts, run with dgadm on a simulated
// cluster: the time per drive of adding 1, 8 and 32 drives to a set (one
// dgadm call each; the set's lock, records and replicas are touched once
// per call and once per drive, so the time per drive should not grow from 8
// to 32: goal ratio <= 1.2), and the time of taking a set of 32 drives and
// 100 units (stripes and soft partitions) against taking a set of one drive
// and no unit.
//
// Runs as root; the cluster lives in a temporary directory removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

mdsim::Cluster cluster;

bool run(const std::string& node, const std::vector<std::string>& argv) {
  auto r = cluster.exec(node, argv, 600000);
  if (r.status != 0) std::fprintf(stderr, "%s: %s failed (%d): %s\n", node.c_str(), argv[0].c_str(), r.status, r.err.c_str());
  return r.status == 0;
}

std::string out_of(const std::string& node, const std::vector<std::string>& argv) {
  auto r = cluster.exec(node, argv, 600000);
  return r.status == 0 ? r.out : std::string();
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int next_disk = 0;
// Shared disks, every node naming them alike; their names.
std::vector<std::string> new_drives(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i, ++next_disk) {
    std::string id = out_of("node1", {DISKSIM_BIN, "create", "--size", "16M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    // Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
    std::string name = "c";
    name += std::to_string(3 + next_disk / 100);
    name += 't';
    name += std::to_string(next_disk % 100);
    name += "d0";
    for (const char* node : {"node1", "node2", "node3"})
      if (id.empty() || !run("node1", {DISKSIM_BIN, "attach", id, node, name})) return {};
    names.push_back(name);
  }
  for (const char* node : {"node1", "node2", "node3"})
    if (!run(node, {DISKSIM_BIN, "devices"})) return {};
  return names;
}

// Seconds of one dgadm call adding the drives to a new set of three hosts.
double add_to_new_set(const std::string& set, const std::vector<std::string>& drives) {
  if (!run("node1", {"/usr/sbin/dgadm", "-s", set, "-a", "-h", "node1", "node2", "node3"})) return -1;
  std::vector<std::string> argv = {"/usr/sbin/dgadm", "-s", set, "-a"};
  argv.insert(argv.end(), drives.begin(), drives.end());
  auto t0 = Clock::now();
  if (!run("node1", argv)) return -1;
  return seconds(t0);
}

// Seconds of taking set on node2 after node1 made units of it and released
// it: a stripe on each of the first drives, up to one per drive, and the
// rest as soft partitions on the later drives' slices, a few on each.
double take_elsewhere(const std::string& set, const std::vector<std::string>& drives, int units) {
  if (!run("node1", {"/usr/sbin/dgadm", "-s", set, "-C", "take"})) return -1;
  const int stripes = std::min<int>(units, static_cast<int>(drives.size()) / 2);
  const size_t spare = drives.size() - static_cast<size_t>(stripes);
  for (int u = 0; u < units; ++u) {
    std::string name = set + "/d" + std::to_string(u + 1);
    std::vector<std::string> line =
        u < stripes ? std::vector<std::string>{UNITCFG_BIN, "-s", set, "init", name, "1", "1", drives[u] + "s0"}
                    : std::vector<std::string>{UNITCFG_BIN, "-s", set, "init", name, "-p",
                                               drives[stripes + (u - stripes) % spare] + "s0", "1m"};
    if (!run("node1", line)) return -1;
  }
  if (!run("node1", {"/usr/sbin/dgadm", "-s", set, "-C", "release"})) return -1;
  auto t0 = Clock::now();
  if (!run("node2", {"/usr/sbin/dgadm", "-s", set, "-C", "take"})) return -1;
  return seconds(t0);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench_setops.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string top = tmpl;
  fs::create_directories(top + "/hooks");
  for (const char* hook : {"15-disks", "16-mddb", "50-dgd", "55-dgadm", "55-ownerd"})
    fs::create_symlink(std::string(MD_SOURCE_DIR) + "/platform/sim/boot.d/" + hook, top + "/hooks/" + hook);
  mdsim::ClusterOptions options;
  options.dir = top + "/state";
  options.nodes = 3;
  options.hooks_dir = top + "/hooks";
  int rc = 1;
  if (!cluster.start(options)) {
    std::fprintf(stderr, "cluster: %s\n", cluster.error().c_str());
  } else {
    std::vector<std::string> d1 = new_drives(1), d8 = new_drives(8), d32 = new_drives(32);
    double t1 = add_to_new_set("one", d1), t8 = add_to_new_set("eight", d8), t32 = add_to_new_set("many", d32);
    double take1 = take_elsewhere("one", d1, 0), take32 = take_elsewhere("many", d32, 100);
    if (t1 > 0 && t8 > 0 && t32 > 0 && take1 > 0 && take32 > 0) {
      std::printf("adding drives to a set of 3 hosts (one dgadm call):\n");
      std::printf("  1 drive    %8.3f s   %8.3f s per drive\n", t1, t1);
      std::printf("  8 drives   %8.3f s   %8.3f s per drive\n", t8, t8 / 8);
      std::printf("  32 drives  %8.3f s   %8.3f s per drive\n", t32, t32 / 32);
      std::printf("per-drive ratio 32/8: %.2f (goal <= 1.2)\n", (t32 / 32) / (t8 / 8));
      std::printf("taking a set on another host:\n");
      std::printf("  1 drive, no unit      %8.3f s\n", take1);
      std::printf("  32 drives, 100 units  %8.3f s   ratio %.2f\n", take32, take32 / take1);
      rc = 0;
    }
    if (!cluster.stop()) std::fprintf(stderr, "cluster stop: %s\n", cluster.error().c_str());
  }
  fs::remove_all(top);
  return rc;
}
