// Hosts taken out of set blue while it has drives: only by its owner, every
// host or none. A host that refuses at any step leaves every host with the
// set as before, and the host that was to leave can still take the set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dgadm_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using mdtest::kNodes;

// A set's records as dgadm shows them without the generation: after a
// roll-back only that may have moved on.
std::string without_generation(const std::string& s) {
  size_t at = s.find("Generation = ");
  return at == std::string::npos ? s : s.substr(0, at) + s.substr(s.find('\n', at));
}

class DeleteHosts : public mdtest::DgadmCluster {
 protected:
  void SetUp() override {
    DgadmCluster::SetUp();
    ASSERT_EQ(dgadm("node1", {"-a", drive(0), drive(1)}).status, 0);
    ASSERT_EQ(dgadm("node1", {"-C", "take"}).status, 0);
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "1", "1", drive(1) + "s0"});
    units_ = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  }
  // node1 hands the set to node, which finds the units on drives it holds.
  void hand_to(const std::string& node) {
    ASSERT_EQ(dgadm("node1", {"-C", "release"}).status, 0);
    auto taken = dgadm(node, {"-C", "take"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(ok(node, {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units_);
    for (int d : {0, 1}) EXPECT_EQ(reserved_by(d), node) << d;
  }
  std::string units_;
};

TEST_F(DeleteHosts, RefusedBeforeAnyHostChanges) {
  struct Case {
    const char* node;
    std::vector<std::string> hosts;
    const char* why;
  } cases[] = {
      {"node2", {"node3"}, "must be owner of the set"},
      {"node1", {"node1"}, "administrator host node1 can't be deleted"},
      {"node1", {"node1", "node2", "node3"}, "it still has drives"},
      {"node1", {"node4"}, "host node4 is not in the set"},
      {"node1", {"node3", "node3"}, "host node3 is specified more than once"},
  };
  const std::string before = records("node1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> args = {"-d", "-h"};
    args.insert(args.end(), c.hosts.begin(), c.hosts.end());
    auto r = dgadm(c.node, args);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.why));
    for (const auto& node : kNodes) EXPECT_EQ(records(node), before) << node;
  }
}

TEST_F(DeleteHosts, TheHostLeavesEveryRecordAndTheOthersKeepTheSet) {
  auto gone = dgadm("node1", {"-d", "-h", "node3"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(dgadm("node3", {}).status, 0);
  const std::string left = records("node1");
  EXPECT_THAT(left, Not(HasSubstr("node3")));
  EXPECT_THAT(left, HasSubstr("node2"));
  EXPECT_THAT(left, HasSubstr(drive(1)));
  EXPECT_EQ(records("node2"), left);
  EXPECT_NE(dgadm("node3", {"-C", "take"}).status, 0);
  hand_to("node2");
}

// The host named fails at the step named; the hosts' generations end equal
// and the leaving host, which kept or got back its records, takes the set.
TEST_F(DeleteHosts, AHostRefusingAnyStepLeavesTheSetAsItWas) {
  struct Case {
    const char* host;
    const char* procedure;
  } cases[] = {
      {"node3", "delset"},           // the leaving host
      {"node2", "delhosts"},         // the first staying one: node3 had forgotten the set
      {"node1", "delhosts"},
      {"node2", "del_drv_sidenms"},  // node1 and node2 had forgotten node3
      {"node1", "del_drv_sidenms"},
  };
  const std::string before = records("node1");
  ASSERT_THAT(before, HasSubstr("node3"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " refuses " + c.procedure);
    ok(c.host, {"sh", "-c", std::string("echo ") + c.procedure + " > /run/rpc.dgd.refuse"});
    auto r = dgadm("node1", {"-d", "-h", "node3"});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("refused on request"));
    const std::string after = records("node1");
    for (const auto& node : kNodes) EXPECT_EQ(records(node), after) << node;
    EXPECT_EQ(without_generation(after), without_generation(before));
  }
  hand_to("node3");
}

// With node2 gone its side stays free below node3's: rolled back, node3
// comes back on its own side, where the drives' names for it are.
TEST_F(DeleteHosts, ARolledBackHostGetsItsOwnSideBackPastAFreeOne) {
  auto first = dgadm("node1", {"-d", "-h", "node2"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string before = records("node1");
  ok("node1", {"sh", "-c", "echo del_drv_sidenms > /run/rpc.dgd.refuse"});
  auto r = dgadm("node1", {"-d", "-h", "node3"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("refused on request"));
  EXPECT_EQ(records("node3"), records("node1"));
  EXPECT_THAT(records("node1"), HasSubstr("node3"));
  EXPECT_THAT(records("node1"), Not(HasSubstr("node2")));
  // A drive added now gets node3's names on the side node3 reads them from.
  auto added = dgadm("node1", {"-a", drive(2)});
  ASSERT_EQ(added.status, 0) << added.err;
  hand_to("node3");
  EXPECT_EQ(reserved_by(2), "node3");
}

// A signal that reaches dgadm meanwhile is held back until every host has
// the set back: dgadm dies of it only then. node1's set daemon sends it when
// the named request arrives.
TEST_F(DeleteHosts, ASignalWhileHostsLeaveKillsDgadmOnlyAfterTheRollBack) {
  const std::string before = records("node1");
  for (const char* procedure : {"lock_set", "delhosts", "del_drv_sidenms"}) {
    SCOPED_TRACE(procedure);
    const std::string script = std::string("echo \"") + procedure +
                               " $$ 15\" > /run/rpc.dgd.signal; exec /usr/sbin/dgadm -s blue -d -h node3";
    auto r = exec("node1", {"sh", "-c", script}, 120000);
    EXPECT_EQ(r.status, 128 + 15) << r.err;
    const std::string after = records("node1");
    for (const auto& node : kNodes) EXPECT_EQ(records(node), after) << node;
    EXPECT_EQ(without_generation(after), without_generation(before));
  }
  hand_to("node3");
}

}  // namespace
