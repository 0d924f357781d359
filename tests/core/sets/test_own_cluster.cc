// Reservations of a shared disk through the ownership client and the
// ownership daemon of each node of a simulated cluster: who may take a
// disk, what the disk then refuses, the failfast action on a lost
// reservation, and the drive listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OwnCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "55-ownerd"}, 2);
    // One shared disk, c2t0d0 on both nodes.
    id_ = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
    while (!id_.empty() && id_.back() == '\n') id_.pop_back();
    for (const char* node : {"node1", "node2"}) ok("node1", {DISKSIM_BIN, "attach", id_, node, "c2t0d0"});
    for (const char* node : {"node1", "node2"}) ok(node, {DISKSIM_BIN, "devices"});
  }

  mdsim::ExecResult own(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), OWNCTL_BIN);
    return exec(node, args);
  }
  // What the disk stand-in says of the disk (its reservation among it).
  std::string disk() { return ok("node1", {DISKSIM_BIN, "show"}); }
  bool running(const std::string& node) {
    for (const auto& n : cluster_->nodes())
      if (n.name == node) return n.running;
    return false;
  }

  std::string id_;
};

TEST_F(OwnCluster, ReservationTakenOnOneNodeIsRefusedToTheOtherUntilReleased) {
  auto taken = own("node1", {"take", "blue", "c2t0d0"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_THAT(disk(), HasSubstr("reserved by node1"));

  auto refused = own("node2", {"take", "blue", "c2t0d0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("reserved by another host"));
  EXPECT_THAT(refused.err, HasSubstr("c2t0d0"));
  EXPECT_THAT(own("node2", {"status", "blue", "c2t0d0"}).out, HasSubstr("c2t0d0 ") );
  EXPECT_THAT(own("node2", {"status", "blue", "c2t0d0"}).out, HasSubstr("reserved by another host"));
  EXPECT_EQ(own("node1", {"status", "blue", "c2t0d0"}).out, "c2t0d0 ok\n");
  // node2's release does not touch node1's reservation.
  EXPECT_EQ(own("node2", {"release", "blue", "c2t0d0"}).status, 0);
  EXPECT_THAT(disk(), HasSubstr("reserved by node1"));

  ASSERT_EQ(own("node1", {"release", "blue", "c2t0d0"}).status, 0);
  EXPECT_THAT(disk(), Not(HasSubstr("reserved by")));
  auto second = own("node2", {"take", "blue", "c2t0d0"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(disk(), HasSubstr("reserved by node2"));
  EXPECT_THAT(own("node1", {"status", "blue", "c2t0d0"}).out, HasSubstr("reserved by another host"));
}

TEST_F(OwnCluster, ReservationReleasedBehindTheDaemonsBackIsTakenAgainAlsoAfterARestart) {
  ASSERT_EQ(own("node1", {"take", "blue", "c2t0d0"}).status, 0);
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "daemon restarted" : "same daemon");
    if (restart) {
      // Killed as a crash would; its supervisor starts it again.
      for (pid_t pid : cluster_->processes("node1", "ownerd")) ASSERT_EQ(kill(pid, SIGKILL), 0);
      bool back = false;
      for (int i = 0; i < 100 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = exec("node1", {"/usr/bin/rpcinfo", "-T", "tcp", "localhost", "100230", "1"}).status == 0;
      }
      ASSERT_TRUE(back);
    }
    ok("node1", {DISKSIM_BIN, "release", id_});
    // The daemon renews what it holds: within a few checks the disk is node1's again.
    for (int i = 0; i < 100 && disk().find("reserved by node1") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(disk(), HasSubstr("reserved by node1"));
  }
}

TEST_F(OwnCluster, LostReservationInPanicOrHaltModeBringsTheNodeDown) {
  for (const char* mode : {"PANIC", "HALT"}) {
    SCOPED_TRACE(mode);
    ok("node2", {DISKSIM_BIN, "release", id_});
    auto taken = exec("node1", {"/usr/bin/env", std::string("MD_DEBUG=FAILFAST=") + mode, OWNCTL_BIN, "take",
                                "blue", "c2t0d0"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_TRUE(running("node1"));
    // Another node takes the disk over, as a host that thinks node1 is dead does.
    ok("node2", {DISKSIM_BIN, "reserve", id_, "node2"});
    for (int i = 0; i < 100 && running("node1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(running("node1"));
    EXPECT_TRUE(running("node2"));
    ASSERT_TRUE(cluster_->start_node("node1")) << cluster_->error();
    ok("node1", {DISKSIM_BIN, "devices"});
  }
}

TEST_F(OwnCluster, LostReservationInDriverModeLeavesTheNodeUp) {
  // The mode words are upper case: "panic" keeps the default, driver.
  auto taken = exec("node1", {"/usr/bin/env", "MD_DEBUG=FAILFAST=panic", OWNCTL_BIN, "take", "blue", "c2t0d0"});
  ASSERT_EQ(taken.status, 0) << taken.err;
  ok("node2", {DISKSIM_BIN, "reserve", id_, "node2"});
  // Long enough for several checks (one a second by default).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(running("node1"));
  EXPECT_THAT(ok("node1", {"/bin/cat", "/run/mdsim/syslog.log"}), HasSubstr("reservation of /dev/rdsk/c2t0d0 (set blue) lost: failfast driver"));
  EXPECT_THAT(disk(), HasSubstr("reserved by node2"));
}

TEST_F(OwnCluster, ListingNamesEveryDriveWithTheDisksIdentityInControllerOrder) {
  std::string id2 = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
  while (!id2.empty() && id2.back() == '\n') id2.pop_back();
  ok("node1", {DISKSIM_BIN, "attach", id2, "node1", "c2t10d0"});
  ok("node1", {DISKSIM_BIN, "attach", id2, "node1", "c2t9d0"});
  ok("node1", {DISKSIM_BIN, "devices"});
  auto listed = own("node1", {"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The second name of disk id2 is marked a duplicate (0x8) of the first.
  EXPECT_THAT(listed.out, ::testing::MatchesRegex("/dev/rdsk/c2t0d0 SIMDISK-[^ ]+ 0x6\n"
                                                   "/dev/rdsk/c2t9d0 SIMDISK-[^ ]+ 0x6\n"
                                                   "/dev/rdsk/c2t10d0 SIMDISK-[^ ]+ 0xe\n"));
  auto missing = own("node1", {"list", "/no/such/dir"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("/no/such/dir"));
}

}  // namespace

namespace {

// With the set daemon's hook too: node1 has its local replicas on c0t0d0.
class OwnClusterWithSets : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"15-disks", "50-dgd", "55-ownerd"}, 2); }
};

TEST_F(OwnClusterWithSets, FreeDrivesAreTheListedOnesInNoSetEachOnce) {
  std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  // One disk under two names on node1: only its first name counts.
  ok("node1", {DISKSIM_BIN, "attach", id, "node1", "c3t1d0"});
  ok("node1", {DISKSIM_BIN, "attach", id, "node1", "c3t2d0"});
  ok("node1", {DISKSIM_BIN, "devices"});
  auto got = exec("node1", {OWNCTL_BIN, "free"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "c0t0d0\nc3t1d0\n");
}

}  // namespace
