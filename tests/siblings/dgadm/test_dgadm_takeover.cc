// Set blue taken over from an owner that is gone: crashed, or cut off from
// the other nodes while it still runs. The taker seizes the drives' reservations;
// a cut-off owner finds its reservation lost and fences itself by its
// failfast mode. An owner that answers keeps the set and its drives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dgadm_cluster.h"

namespace {

using ::testing::HasSubstr;
using mdtest::kNodes;

const char kUnit[] = "/dev/md/shared/1/rdsk/d10";
const char kData[] = "written by the first owner";

class TakeOver : public mdtest::DgadmCluster {
 protected:
  // node1 owns blue (taken with the environment env), with drives 0 and 1
  // and unit d10 on drive 1 holding kData.
  void own_on_node1(const std::vector<std::string>& env) {
    ASSERT_EQ(dgadm("node1", {"-a", drive(0), drive(1)}).status, 0);
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    auto taken = exec("node1", argv, 120000);
    ASSERT_EQ(taken.status, 0) << taken.err;
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "1", drive(1) + "s0"});
    ok("node1", {PROBE_MDUNIT, "write", kUnit, "8192", kData});
    units_ = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
    for (int d : {0, 1}) ASSERT_EQ(reserved_by(d), "node1") << d;
  }
  // node2 takes blue and finds node1's units and data on the drives, now
  // reserved for node2.
  void node2_takes() {
    auto taken = dgadm("node2", {"-C", "take"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_THAT(taken.err, HasSubstr("a host does not answer"));
    for (int d : {0, 1}) EXPECT_EQ(reserved_by(d, "node3"), "node2") << d;
    EXPECT_THAT(dgadm("node2", {}).out, HasSubstr("node2             Yes"));
    EXPECT_EQ(ok("node2", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units_);
    EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", kUnit, "8192", std::to_string(sizeof kData - 1)}),
              std::string(kData) + "\n");
  }
  bool running(const std::string& node) {
    for (const auto& n : cluster_->nodes())
      if (n.name == node) return n.running;
    return false;
  }

  std::string units_;
};

TEST_F(TakeOver, AnOwnerThatCrashedLosesTheSetAndItsDrivesAndGetsNeitherBack) {
  own_on_node1({});
  ASSERT_TRUE(cluster_->crash_node("node1")) << cluster_->error();
  node2_takes();

  // Back up, node1 finds node2 owning the set: refused, with -f too, and
  // node2's reservations stand.
  ASSERT_TRUE(cluster_->start_node("node1")) << cluster_->error();
  ok("node1", {DISKSIM_BIN, "devices"});
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "-f" : "plain");
    std::vector<std::string> args = {"-C", "take"};
    if (force) args.push_back("-f");
    auto refused = dgadm("node1", args);
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr(force ? "reserved by another host" : "node2"));
    for (int d : {0, 1}) EXPECT_EQ(reserved_by(d, "node3"), "node2") << d;
  }
  EXPECT_EQ(ok("node2", {PROBE_MDUNIT, "read", kUnit, "8192", std::to_string(sizeof kData - 1)}),
            std::string(kData) + "\n");
}

TEST_F(TakeOver, AnOwnerCutOffIsFencedByItsFailfastModeOnceAnotherNodeTakesTheSet) {
  own_on_node1({"MD_DEBUG=FAILFAST=PANIC"});
  ASSERT_TRUE(cluster_->cut("node1")) << cluster_->error();
  ASSERT_TRUE(running("node1"));
  node2_takes();
  // node1's daemon finds the reservations gone at its next renewal.
  for (int i = 0; i < 100 && running("node1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(running("node1"));
  for (const char* node : {"node2", "node3"}) EXPECT_TRUE(running(node)) << node;
  for (int d : {0, 1}) EXPECT_EQ(reserved_by(d, "node3"), "node2") << d;
}

// Nobody owns the set, but a node that crashed and came back left its
// reservations behind: the take goes through them.
TEST_F(TakeOver, ReservationsLeftByAnOwnerThatCameBackDoNotBlockTheTake) {
  own_on_node1({});
  ASSERT_TRUE(cluster_->crash_node("node1")) << cluster_->error();
  ASSERT_TRUE(cluster_->start_node("node1")) << cluster_->error();
  ok("node1", {DISKSIM_BIN, "devices"});
  for (int d : {0, 1}) ASSERT_EQ(reserved_by(d), "node1") << d;
  auto taken = dgadm("node3", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  for (int d : {0, 1}) EXPECT_EQ(reserved_by(d), "node3") << d;
  EXPECT_EQ(ok("node3", {PROBE_MDUNIT, "read", kUnit, "8192", std::to_string(sizeof kData - 1)}),
            std::string(kData) + "\n");
}

}  // namespace
