// The mediator client against the mediator daemons of a simulated cluster:
// records kept across restarts of the daemon and of its node, a slot's
// aliases tried from the last to the first, and the daemon's refusals as
// the caller sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;

class MedCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"56-mediatord"}, 3); }
  mdsim::ExecResult med(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), MEDCTL_BIN);
    return exec(node, args);
  }
  std::string med_ok(const std::string& node, std::vector<std::string> args) {
    auto r = med(node, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(MedCluster, RecordsSurviveTheDaemonsAndTheNodesRestart) {
  med_ok("node1", {"putrec", "3", "blue", "node3", "node1", "node2"});
  med_ok("node2", {"putdata", "3", "blue", "node3", "42"});
  const std::string rec = "set 3 blue hosts: node1 node2\n";
  EXPECT_EQ(med_ok("node2", {"getrec", "3", "blue", "node3"}), rec);
  // The daemon killed (its supervisor starts it again), then the node crashed.
  for (pid_t pid : cluster_->processes("node3", "rpc.mediatord")) ASSERT_EQ(kill(pid, SIGKILL), 0);
  std::string got;
  for (int i = 0; i < 100; ++i) {
    auto r = med("node1", {"getrec", "3", "blue", "node3"});
    if (r.status == 0) {
      got = r.out;
      break;
    }
    usleep(100000);
  }
  EXPECT_EQ(got, rec);
  ASSERT_TRUE(cluster_->crash_node("node3")) << cluster_->error();
  ASSERT_TRUE(cluster_->start_node("node3")) << cluster_->error();
  EXPECT_EQ(med_ok("node1", {"getrec", "3", "blue", "node3"}), rec);
  EXPECT_EQ(med_ok("node1", {"getdata", "3", "blue", "node3"}), "count 42\n");
  // Only the entry's file is left in the daemon's directory: no temporaries.
  EXPECT_EQ(ok("node3", {"/bin/ls", "/var/lib/mediatord"}), "set3\n");
}

TEST_F(MedCluster, AnAliasThatDoesNotAnswerGivesWayToTheOneBeforeIt) {
  // node3 answers for the slot "node2,node3,nosuch" once nosuch and node3 fail.
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  med_ok("node1", {"putdata", "5", "red", "node2,node3,nosuch", "7"});
  EXPECT_EQ(med_ok("node2", {"getdata", "5", "red", "node2"}), "count 7\n");
  // The last alias is asked first; only the first alias's failure is the caller's.
  auto last_first = med("node1", {"getdata", "5", "red", "node3,node2"});
  EXPECT_EQ(last_first.status, 0) << last_first.err;
  auto none = med("node1", {"getdata", "5", "red", "node3"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("node3"));
  EXPECT_EQ(med_ok("node1", {"hostname", "node2"}), "node2\n");
}

TEST_F(MedCluster, TheDaemonsRefusalsReachTheCallerAsOneLine) {
  // No data kept for set 9; no record under another set name.
  auto nodata = med("node1", {"getdata", "9", "green", "node2"});
  EXPECT_EQ(nodata.status, 1);
  EXPECT_THAT(nodata.err, HasSubstr("node2: mediator host has no mediator data for host"));
  med_ok("node1", {"putrec", "9", "green", "node2", "node1"});
  auto other = med("node1", {"getrec", "9", "yellow", "node2"});
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.err, HasSubstr("node2: no matching mediator record found"));
}

}  // namespace
