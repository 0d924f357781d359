// svcclean on a three-node cluster whose nodes boot with the plug-in, the
// node daemon, the set daemon and svcclean itself. Disk sets are made through
// the set daemons; services are left half-done the way a node that went down
// leaves them: the plug-in's begin steps without their end steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "booted_cluster.h"
#include "plx_testnode.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using plxtest::kKxadm;
using plxtest::kPlxcall;
namespace fs = std::filesystem;

const char* const kNodes[] = {"node1", "node2", "node3"};

// A service as the framework lists it: its properties by name.
using Services = std::map<std::string, std::map<std::string, std::string>>;

class SvccleanCluster : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "60-svcclean"}); }

  // Calls a plug-in entry point through plxcall and expects it to succeed.
  void plug_in(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), kPlxcall);
    auto r = exec(node, args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(plxtest::reported(r.err, "result"), "0") << node << ": " << args[1] << " " << args[2];
  }
  void make_set(const std::string& set, const std::string& setno) {
    ok("node1", {SVCTEST_DGDCTL, "create", set, setno, "node1", "node2", "node3"});
  }
  mdsim::ExecResult svcclean(const std::string& node, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{SVCCLEAN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(node, argv);
  }

  // The framework's listing, from a node no test stops or breaks.
  std::string listing() {
    auto r = exec("node3", {kKxadm, "show", "services", "plx"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  Services services() {
    Services out;
    std::istringstream in(listing());
    std::string current;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string first, second, third;
      words >> first >> second >> third;
      if (first == "service") current = third;
      if (first == "property" && !current.empty()) {
        auto eq = second.find('=');
        out[current][second.substr(0, eq)] = second.substr(eq + 1);
      }
    }
    return out;
  }

  // Sets blue 1, green 3, red 4, amber 5 and plain 6 on every host (2 and 7
  // unused), and these services:
  //   blue    node1  "create"  creation begun, never ended
  //   green   node1  "commit"  created
  //   red     node1  "delete"  deletion begun, never ended
  //   amber   node2  "create"  creation begun on another node
  //   ghost   node1  "create"  creation begun, no set made
  //   fading  node1  "delete"  the set's records went, the service stayed
  // plain has no service at all.
  void leave_half_done() {
    for (const char* node : kNodes) ok(node, {SVCTEST_MDDRVCTL, "limits", "sets", "8"});
    const char* sets[][2] = {{"blue", "1"}, {"green", "3"}, {"red", "4"}, {"amber", "5"}, {"plain", "6"}};
    for (const auto& s : sets) make_set(s[0], s[1]);
    plug_in("node1", {"create-begin", "blue", "1", "node1", "node2", "node3"});
    plug_in("node1", {"create-begin", "green", "3", "node1", "node2", "node3"});
    plug_in("node1", {"create-end", "green", "0"});
    plug_in("node1", {"create-begin", "red", "4", "node1", "node2", "node3"});
    plug_in("node1", {"create-end", "red", "0"});
    plug_in("node1", {"delete-begin", "red"});
    plug_in("node2", {"create-begin", "amber", "5", "node1", "node2", "node3"});
    plug_in("node1", {"create-begin", "ghost", "9", "node1", "node2", "node3"});
    plug_in("node1", {"create-begin", "fading", "10", "node1", "node2", "node3"});
    plug_in("node1", {"create-end", "fading", "0"});
    plug_in("node1", {"delete-begin", "fading"});
  }
};

const char kPlainLines[] =
    "plain: failed to find service for set\n"
    "plain: service doesn't have 'state' property\n";

TEST_F(SvccleanCluster, ReportModeNamesThisNodesUnfinishedServicesAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(leave_half_done());
  const std::string before = listing();
  ASSERT_THAT(before, HasSubstr("service plx fading"));

  // Set numbers 2 and 7 pass silently; amber belongs to node2.
  auto r = svcclean("node1", {"-c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("blue: in create state\n"
                               "red: in delete state\n") +
                       kPlainLines +
                       "Service blue has invalid state and should be removed\n"
                       "Service red has invalid state and should be removed\n"
                       "Service ghost has invalid state and should be removed\n"
                       "Service fading has invalid state and should be removed\n");
  EXPECT_THAT(r.err, IsEmpty());

  // Seen from node2, only amber is its own.
  r = svcclean("node2", {"-c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("amber: in create state\n") + kPlainLines +
                       "Service amber has invalid state and should be removed\n");
  EXPECT_EQ(listing(), before);
}

TEST_F(SvccleanCluster, RepairCommitsServicesOfLiveSetsAndRemovesOrphans) {
  ASSERT_NO_FATAL_FAILURE(leave_half_done());
  for (const char* node : kNodes) ok(node, {"/bin/readlink", "/dev/md/fading"});

  auto r = svcclean("node1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kPlainLines);
  EXPECT_THAT(r.err, IsEmpty());

  Services s = services();
  EXPECT_EQ(s.count("ghost"), 0u);
  EXPECT_EQ(s.count("fading"), 0u);
  for (const char* set : {"blue", "green", "red"}) EXPECT_EQ(s[set]["state"], "commit") << set;
  EXPECT_EQ(s["amber"]["state"], "create");
  EXPECT_EQ(s["amber"]["node"], "2");
  // The deletion was finished, not just recorded: devices re-bound without it.
  for (const char* node : kNodes) {
    EXPECT_NE(exec(node, {"/bin/readlink", "/dev/md/fading"}).status, 0) << node;
    EXPECT_EQ(exec(node, {"/bin/readlink", "/dev/md/green"}).out, "shared/3\n") << node;
  }

  // Nothing left for node1; node2 then commits its own.
  EXPECT_EQ(svcclean("node1", {"-c"}).out, kPlainLines);
  r = svcclean("node2");
  EXPECT_EQ(r.out, kPlainLines);
  EXPECT_EQ(services()["amber"]["state"], "commit");
  EXPECT_EQ(svcclean("node2", {"-c"}).out, kPlainLines);
}

TEST_F(SvccleanCluster, SetsThatCannotBeReadLeaveEveryServiceAlone) {
  ASSERT_NO_FATAL_FAILURE(leave_half_done());
  const std::string before = listing();
  const std::string reported =
      "Service blue has invalid state and should be removed\n"
      "Service red has invalid state and should be removed\n"
      "Service ghost has invalid state and should be removed\n"
      "Service fading has invalid state and should be removed\n";
  // Each breakage stops the set scan earlier than the one before it.
  struct Breakage {
    std::vector<std::string> argv;
    std::string error;
  } breakages[] = {
      {{"/usr/sbin/rpcinfo", "-d", "100229", "1"}, "Can't read the sets of this host; no service is changed"},
      {{SVCTEST_MDDRVCTL, "inject", "MD_IOC_MAX_SETS", "refuse", "5"}, "Can't find max sets: Input/output error"},
  };
  for (const auto& b : breakages) {
    SCOPED_TRACE(b.error);
    ok("node1", b.argv);
    auto r = svcclean("node1");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(b.error));
    EXPECT_EQ(r.out, reported);
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(SvccleanCluster, BootAfterAPowerCutRemovesTheServiceLeftHalfCreated) {
  // The whole cluster loses power while node1 is creating ghost; blue was
  // registered before.
  plug_in("node1", {"create-begin", "blue", "0", "node1", "node2", "node3"});
  plug_in("node1", {"create-end", "blue", "0"});
  plug_in("node1", {"create-begin", "ghost", "0", "node1", "node2", "node3"});
  ASSERT_EQ(services()["ghost"]["state"], "create");
  // On the cluster engine the framework's table is on each node's own disk.
  std::vector<std::string> keep{"shared"};
  if (options_.framework == "corosync") keep.push_back("roots");
  ASSERT_TRUE(cluster_->stop(keep)) << cluster_->error();

  ASSERT_TRUE(cluster_->start(options_)) << cluster_->error();
  EXPECT_THAT(plxtest::read_file(options_.dir + "/logs/node1.log"), HasSubstr("-- boot hook 60-svcclean\n"));
  Services s = services();
  EXPECT_EQ(s.count("ghost"), 0u);
  EXPECT_EQ(s["blue"]["state"], "commit");
  EXPECT_EQ(exec("node1", {"/usr/sbin/svcclean", "-c"}).out, "");
}

}  // namespace
