// Set blue under the cluster framework: the library sends no reservations,
// and the drives follow the primary of blue's service. Each node's
// ownership daemon reserves them when its node becomes primary and gives
// them up when it stops being primary; a primary that is gone loses them
// to the next one. The framework's reservations fence by panic, so a node
// that finds a reservation lost goes down: a running node shows it fired
// no failfast.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dgadm_cluster.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using mdtest::kNodes;

constexpr int kDrives = 3;

class FrameworkReservations : public mdtest::DgadmCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "50-dgd", "55-dgadm", "55-ownerd",
          "56-mediatord"});
    prepare();
    std::vector<std::string> add = {"-a"};
    for (int d = 0; d < kDrives; ++d) add.push_back(drive(d));
    ASSERT_EQ(dgadm("node1", add).status, 0);
    // Registered as the set's service, with its nodes in order: node1
    // comes up as its primary.
    ok("node1", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "node2", "node3", "--prop", "index=1"});
  }
  // Every drive's holder, as node asks the disks.
  std::vector<std::string> holders(const std::string& node = "node3") {
    std::vector<std::string> v;
    for (int d = 0; d < kDrives; ++d) v.push_back(reserved_by(d, node));
    return v;
  }
  // Waits (up to 60 s) for every drive to be held by holder ("" for none).
  bool all_held_by(const std::string& holder, const std::string& asker = "node3") {
    std::vector<std::string> want(kDrives, holder);
    for (int i = 0; i < 600; ++i) {
      if (holders(asker) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool running(const std::string& node) {
    for (const auto& n : cluster_->nodes())
      if (n.name == node) return n.running;
    return false;
  }
  std::string primary() {
    std::string shown = ok("node3", {KXADM_BIN, "show", "services", "plx"});
    size_t at = shown.find("service plx blue ");
    return at == std::string::npos ? "" : shown.substr(at, shown.find('\n', at) - at);
  }
  // What node's ownership daemon says of each drive of blue.
  std::string drive_status(const std::string& node) {
    std::vector<std::string> argv = {OWNCTL_BIN, "status", "blue"};
    for (int d = 0; d < kDrives; ++d) argv.push_back(drive(d));
    return exec(node, argv).out;
  }
};

TEST_F(FrameworkReservations, ASwitchOverMovesEveryReservationToTheNewPrimaryWithoutFencingTheOldOne) {
  ASSERT_TRUE(all_held_by("node1")) << ::testing::PrintToString(holders());
  // With the library sending none, the set is taken and released alone.
  auto taken = dgadm("node1", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  ASSERT_EQ(dgadm("node1", {"-C", "release"}).status, 0);
  EXPECT_TRUE(all_held_by("node1"));

  for (const std::string to : {"node2", "node3", "node2"}) {
    SCOPED_TRACE("switched to " + to);
    ok(to, {KXADM_BIN, "service", "switch", "blue", to});
    ASSERT_THAT(primary(), HasSubstr("primary " + to));
    EXPECT_TRUE(all_held_by(to)) << ::testing::PrintToString(holders());
    // The old primary gave them up before they moved: none was lost.
    for (const auto& node : kNodes) ASSERT_TRUE(running(node)) << node;
  }
  // Taken offline, the service's drives are nobody's.
  ok("node1", {KXADM_BIN, "service", "offline", "blue"});
  EXPECT_TRUE(all_held_by(""));
  // Online again, then removed: the service's end is the reservations' end.
  ok("node1", {KXADM_BIN, "service", "switch", "blue", "node1"});
  EXPECT_TRUE(all_held_by("node1")) << ::testing::PrintToString(holders());
  ok("node1", {KXADM_BIN, "service", "rm", "blue"});
  EXPECT_TRUE(all_held_by("")) << ::testing::PrintToString(holders());
}

TEST_F(FrameworkReservations, ADriveAddedToTheSetIsReservedForThePrimaryAndGivenUpWhenDeleted) {
  ASSERT_TRUE(all_held_by("node1")) << ::testing::PrintToString(holders());
  const int extra = kDrives;  // the fourth shared disk, in no set
  ASSERT_EQ(reserved_by(extra), "");
  auto taken = dgadm("node1", {"-C", "take"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  auto added = dgadm("node1", {"-a", drive(extra)});
  ASSERT_EQ(added.status, 0) << added.err;
  for (int i = 0; i < 600 && reserved_by(extra) != "node1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reserved_by(extra), "node1");
  auto deleted = dgadm("node1", {"-d", drive(extra)});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  for (int i = 0; i < 600 && !reserved_by(extra).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reserved_by(extra), "");
  EXPECT_EQ(holders(), std::vector<std::string>(kDrives, "node1"));
}

TEST_F(FrameworkReservations, ANodeThatIsNotPrimaryIsRefusedTheDrives) {
  ok("node1", {KXADM_BIN, "service", "switch", "blue", "node2"});
  ASSERT_TRUE(all_held_by("node2")) << ::testing::PrintToString(holders());
  for (const char* node : {"node1", "node3"}) {
    SCOPED_TRACE(node);
    std::string status = drive_status(node);
    for (int d = 0; d < kDrives; ++d)
      EXPECT_THAT(status, ContainsRegex(drive(d) + " [^\n]*reserved by another host")) << status;
  }
  std::string own = drive_status("node2");
  for (int d = 0; d < kDrives; ++d) EXPECT_THAT(own, HasSubstr(drive(d) + " ok"));
  // The set cannot be taken where the drives are not held.
  auto refused = dgadm("node3", {"-C", "take"});
  EXPECT_NE(refused.status, 0) << refused.out;
  // Nor do the other nodes' daemons take them once a new primary's grace
  // would be over.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(holders("node1"), std::vector<std::string>(kDrives, "node2"));
}

TEST_F(FrameworkReservations, APrimaryThatCrashesLeavesItsDrivesToTheNextNode) {
  ASSERT_TRUE(all_held_by("node1")) << ::testing::PrintToString(holders());
  ASSERT_TRUE(cluster_->crash_node("node1")) << cluster_->error();
  // The framework notices the node gone and hands the service on: the
  // file-backed one is told, the cluster engine sees it itself.
  if (options_.framework == "file") ok("node3", {KXADM_BIN, "node", "down", "node1"});
  for (int i = 0; i < 300 && primary().find("primary node2") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_THAT(primary(), HasSubstr("primary node2"));
  // The crashed node's reservations stay on the disks; node2 takes them
  // from it once the old primary had its time to release them.
  EXPECT_TRUE(all_held_by("node2")) << ::testing::PrintToString(holders());
  for (const char* node : {"node2", "node3"}) EXPECT_TRUE(running(node)) << node;
}

}  // namespace
