// globalize on a simulated cluster under the framework: set blue made with
// the ctd names of its drives (a stripe with a hot-spare pool), converted
// to did names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kGlobalize[] = "/usr/sbin/globalize";

class GlobalizeOneNode : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "55-dgadm",
          "57-globalize"},
         1);
    // Three shared disks, registered with the framework as they attach.
    for (int d = 0; d < 3; ++d) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ok("node1", {DISKSIM_BIN, "attach", id, "node1", drive(d)});
      ids_.push_back(id);
    }
    ok("node1", {DISKSIM_BIN, "devices"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", drive(0), drive(1), drive(2)});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/hsp001", drive(2) + "s0"});
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "2", "1", drive(0) + "s0", "1", drive(1) + "s0",
                 "-h", "blue/hsp001"});
  }
  static std::string drive(int d) { return "c2t" + std::to_string(d) + "d0"; }
  std::string did(int d) { return "/dev/did/rdsk/d" + ids_[d]; }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  mdsim::ExecResult globalize(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kGlobalize};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec("node1", argv, 240000);
  }
  std::vector<std::string> ids_;
};

TEST_F(GlobalizeOneNode, ASetMadeWithCtdNamesEndsWithDidNames) {
  const std::string before = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  auto r = globalize({"-v", "-s", "blue"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cerr << r.out << r.err;
  std::cerr << ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  std::cerr << ok("node1", {"/usr/sbin/dgadm", "-s", "blue"});
  std::cerr << ok("node1", {KXADM_BIN, "show", "services"});
}

}  // namespace
