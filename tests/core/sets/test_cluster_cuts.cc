// Set changes across three hosts while one host's set daemon dies (as with
// kill -9) at a named point of a request: before it handles the request, or
// after it committed the change but before it answered. Its supervisor
// restarts it. Afterwards every host has the same view of the set, and the
// command either did what it was asked or failed naming the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dgd_cluster.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kNodes = {"node1", "node2", "node3"};

// What the command must have done, when it reports success.
enum class Want { kOnAll, kGone };

struct Row {
  const char *cut_node;
  const char *cut;     // "PROCEDURE before|after"
  bool succeeds;       // the command's verdict
};

class ClusterCuts : public dgdtest::DgdCluster {
 protected:
  // Each row kills a daemon again soon after its last restart, which would
  // make its supervisor wait twice as long each time: restarts stay quick.
  void SetUp() override {
    shared_files_.emplace_back("dgd-restart-delays", "100,200\n");
    DgdCluster::SetUp();
  }

  mdsim::ExecResult dgdctl(std::vector<std::string> args) { return DgdCluster::dgdctl("node1", std::move(args)); }
  mdsim::ExecResult sh(const std::string &node, const std::string &script) {
    return cluster_->exec(node, {"/bin/sh", "-c", script});
  }

  // How a host's daemon sees set blue: "" without it, else its state and
  // hosts as dgdctl shows them (generation numbers may differ).
  std::string view(const std::string &host) {
    auto r = cluster_->exec("node1", {DGDCTL_BIN, "show", host});
    EXPECT_EQ(r.status, 0) << host << ": " << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("  blue ", 0) != 0) continue;
      size_t gen = line.find("generation ");
      size_t after = gen == std::string::npos ? gen : line.find("  ", gen);
      return after == std::string::npos ? line : line.substr(after + 2);
    }
    return "";
  }

  // Kills the host's daemon at the named point of its next such request.
  void arm(const Row &row) {
    ASSERT_EQ(sh(row.cut_node, std::string("echo '") + row.cut + "' > /run/rpc.dgd.cut").status, 0);
  }

  // The cut was taken and the daemon is back (restarted by its supervisor).
  void expect_cut_taken_and_daemon_back(const Row &row) {
    bool back = false;
    for (auto until = Clock::now() + std::chrono::seconds(20); !back && Clock::now() < until;) {
      back = sh(row.cut_node, "test ! -e /run/rpc.dgd.cut && rpcinfo -T tcp localhost 100229 1").status == 0;
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back) << "the cut point was not reached, or the daemon is not back";
  }

  // Every host has the same view; with success, the one wanted.
  void expect_agreement(const Row &row, const mdsim::ExecResult &r, Want want, const std::string &complete) {
    std::vector<std::string> views;
    for (const auto &n : kNodes) views.push_back(view(n));
    for (size_t i = 1; i < views.size(); ++i)
      EXPECT_EQ(views[i], views[0]) << kNodes[i] << " differs from node1";
    EXPECT_EQ(r.status == 0, row.succeeds) << r.out << r.err;
    if (r.status == 0) {
      EXPECT_EQ(views[0], want == Want::kOnAll ? complete : "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(std::string("failed on ") + row.cut_node));
      EXPECT_THAT(r.err, HasSubstr("rolled back on every host"));
    }
    std::printf("  %-6s %-22s -> %s, hosts %s\n", row.cut_node, row.cut, r.status == 0 ? "done" : "failed",
                views[0].empty() ? "without the set" : "with the set");
  }

};

const std::string kOnThree = "ok  hosts: 0:node1 1:node2 2:node3  drives: 0";

TEST_F(ClusterCuts, CreateLeavesEveryHostWithTheSetOrNone) {
  const Row rows[] = {
      {"node2", "lock_set before", false},    {"node2", "lock_set after", false},
      {"node2", "createset before", false},   {"node2", "createset after", false},
      {"node2", "upd_sr_flags before", false}, {"node2", "upd_sr_flags after", true},
      {"node3", "upd_sr_flags before", false}, {"node2", "unlock_set before", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.cut_node) + " " + row.cut);
    arm(row);
    auto r = dgdctl({"create", "blue", "1", "node1", "node2", "node3"});
    expect_cut_taken_and_daemon_back(row);
    expect_agreement(row, r, Want::kOnAll, kOnThree);
    // Start over, from no set anywhere.
    if (!view("node1").empty()) {
      ASSERT_EQ(dgdctl({"delete", "blue", "node1", "node2", "node3"}).status, 0);
    }
  }
}

TEST_F(ClusterCuts, AddingHostsLeavesTheSetAsItWasOrOnEveryHost) {
  // node2 is the new host; node3 one the set had.
  const Row rows[] = {
      {"node2", "lock_set before", false},     {"node3", "addhosts before", false},
      {"node3", "addhosts after", false},      {"node2", "createset before", false},
      {"node2", "createset after", false},     {"node2", "upd_sr_flags before", false},
      {"node2", "upd_sr_flags after", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.cut_node) + " " + row.cut);
    auto made = dgdctl({"create", "blue", "1", "node1", "node3"});
    ASSERT_EQ(made.status, 0) << made.err;
    arm(row);
    auto r = dgdctl({"addhosts", "blue", "node2"});
    expect_cut_taken_and_daemon_back(row);
    // node2 takes the free side 2; after a roll-back it has no set at all.
    if (r.status != 0) {
      EXPECT_EQ(view("node1"), "ok  hosts: 0:node1 1:node3  drives: 0");
      EXPECT_EQ(view("node3"), view("node1"));
      EXPECT_EQ(view("node2"), "");
      EXPECT_FALSE(row.succeeds) << r.out;
      EXPECT_THAT(r.err, HasSubstr(std::string("failed on ") + row.cut_node));
      EXPECT_THAT(r.err, HasSubstr("rolled back on every host"));
      std::printf("  %-6s %-22s -> failed, hosts as before\n", row.cut_node, row.cut);
    } else {
      expect_agreement(row, r, Want::kOnAll, "ok  hosts: 0:node1 1:node3 2:node2  drives: 0");
    }
    ASSERT_EQ(dgdctl({"delete", "blue", "node1", "node2", "node3"}).status, 0);
  }
}

TEST_F(ClusterCuts, DeleteThatFailsOnAHostCanBeRunAgain) {
  const Row rows[] = {
      {"node2", "lock_set before", true},  {"node2", "delset before", true},
      {"node2", "delset after", true},     {"node2", "unlock_set before", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.cut_node) + " " + row.cut);
    auto made = dgdctl({"create", "blue", "1", "node1", "node2", "node3"});
    ASSERT_EQ(made.status, 0) << made.err;
    arm(row);
    auto r = dgdctl({"delete", "blue", "node1", "node2", "node3"});
    expect_cut_taken_and_daemon_back(row);
    expect_agreement(row, r, Want::kGone, "");
  }
  // A host that lost the set some other way does not stop the deletion
  // on the others.
  ASSERT_EQ(dgdctl({"create", "blue", "1", "node1", "node2", "node3"}).status, 0);
  ASSERT_EQ(dgdctl({"delete", "blue", "node2"}).status, 0);
  auto rest = dgdctl({"delete", "blue", "node1", "node2", "node3"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_THAT(rest.out, HasSubstr("already gone from node2"));
  for (const auto &n : kNodes) EXPECT_EQ(view(n), "") << n;
}

}  // namespace
