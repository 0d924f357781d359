// Shared set blue on a three-node cluster run with dgadm: four shared
// disks every node names alike, the set made with all three hosts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace mdtest {

inline const std::vector<std::string> kNodes = {"node1", "node2", "node3"};

class DgadmCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "50-dgd", "55-dgadm", "55-ownerd", "56-mediatord"});
    prepare();
  }
  void prepare() {
    // Four shared disks, every node naming them alike.
    for (int d = 0; d < 4; ++d) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      for (const auto& node : kNodes) ok("node1", {DISKSIM_BIN, "attach", id, node, drive(d)});
    }
    for (const auto& node : kNodes) ok(node, {DISKSIM_BIN, "devices"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1", "node2", "node3"});
  }
  static std::string drive(int d) { return "c2t" + std::to_string(d) + "d0"; }

  mdsim::ExecResult dgadm(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/dgadm", "-s", "blue"});
    return exec(node, args, 120000);
  }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  // What a node's daemon has of blue, as dgadm shows it, without the owner
  // column (which depends on who asks).
  std::string records(const std::string& node) {
    auto r = dgadm(node, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    for (size_t at = 0; at < r.out.size();) {
      size_t nl = r.out.find('\n', at);
      std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line.size() > 2 && line.compare(line.size() - 3, 3, "Yes") == 0) line.erase(line.size() - 3);
      out += line + "\n";
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return out;
  }
  // The node holding drive d's reservation, or "", as node asks the disks.
  std::string reserved_by(int d, const std::string& node = "node1") {
    std::string shown = ok(node, {DISKSIM_BIN, "show"});
    std::string disk_line;
    for (size_t at = 0; at < shown.size();) {
      size_t nl = shown.find('\n', at);
      std::string line = shown.substr(at, nl - at);
      at = nl == std::string::npos ? shown.size() : nl + 1;
      if (line.rfind("disk ", 0) == 0) disk_line = line;
      // Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
      std::string needle = " ";
      needle += drive(d);
      needle += ' ';
      if (line.find(needle) == std::string::npos) continue;
      size_t by = disk_line.find("reserved by ");
      return by == std::string::npos ? "" : disk_line.substr(by + 12);
    }
    return "?";
  }
};

}  // namespace mdtest
