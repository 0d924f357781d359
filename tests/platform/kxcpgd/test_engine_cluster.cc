// The engine-backed framework on a simulated cluster: membership as the
// engine sees it, partitions, concurrent changes and a whole-cluster restart.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <set>

#include <cluster_framework.h>

#include "engine_client.h"
#include "noderoot.h"

#include "engine_cluster.h"

namespace mdtest {
namespace {

class EngineMembership : public EngineCluster {};

TEST_F(EngineMembership, StoppedAndCutNodesAreSeenDownAndBackUpWithinTheTokenBound) {
  boot_engine(3);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(view("node1").sees("node3"));

  long long t0 = now_ms();
  ASSERT_TRUE(cluster_->stop_node("node3")) << cluster_->error();
  long stopped_down = wait_view("node1", [](const NodeView& v) { return v.answered && !v.sees("node3"); }, t0);
  ASSERT_TRUE(cluster_->start_node("node3")) << cluster_->error();
  long restarted_up = wait_view("node1", [](const NodeView& v) { return v.sees("node3"); }, t0);

  t0 = now_ms();
  ASSERT_TRUE(cluster_->cut("node2")) << cluster_->error();
  long cut_down = wait_view("node1", [](const NodeView& v) { return v.answered && !v.sees("node2"); }, t0);
  // The node cut off is alone: a member of its own group, without quorum.
  long alone = wait_view("node2", [](const NodeView& v) { return v.member && !v.quorate && v.online.size() == 1; },
                         t0);
  t0 = now_ms();
  ASSERT_TRUE(cluster_->heal("node2")) << cluster_->error();
  long healed_up = wait_view("node1", [](const NodeView& v) { return v.sees("node2"); }, t0);
  long rejoined = wait_view("node2", [](const NodeView& v) { return v.quorate && v.online.size() == 3; }, t0);

  RecordProperty("stopped_seen_down_ms", std::to_string(stopped_down));
  RecordProperty("cut_seen_down_ms", std::to_string(cut_down));
  RecordProperty("healed_seen_up_ms", std::to_string(healed_up));
  std::printf("token %d ms: stopped node seen down after %ld ms, cut node after %ld ms, healed node up after %ld ms\n",
              kTokenMs, stopped_down, cut_down, healed_up);
  for (long ms : {stopped_down, cut_down, alone, healed_up, rejoined}) {
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, kMembershipBoundMs);
  }
  EXPECT_GE(restarted_up, 0);
}

class EnginePartition : public EngineCluster {};

TEST_F(EnginePartition, TheMinorityRefusesTheMajorityGoesOnAndAfterTheHealAllHoldTheMajoritysTable) {
  boot_engine(5);
  ASSERT_FALSE(HasFatalFailure());
  ok("node1", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "node2", "node3", "node4", "node5"});
  ok("node5", {KXADM_BIN, "service", "add", "plx", "green", "node4", "node1"});
  ok("node2", {KXADM_BIN, "service", "set", "blue", "before=split"});

  std::vector<std::string> major{"node1", "node2", "node3"}, minor{"node4", "node5"};
  long long t0 = now_ms();
  partition({major, minor}, true);
  ASSERT_GE(wait_view("node1", [](const NodeView& v) { return v.quorate && v.online.size() == 3; }, t0), 0)
      << diagnosis();
  ASSERT_GE(wait_view("node4", [](const NodeView& v) { return v.member && !v.quorate && v.online.size() == 2; }, t0),
            0)
      << diagnosis();

  // Every kind of change is refused in the minority, with a message saying why.
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"service", "set", "blue", "side=minor"},
        {"service", "add", "plx", "red", "node4"},
        {"service", "rm", "blue"},
        {"service", "switch", "blue", "node5"},
        {"service", "offline", "green"}}) {
    auto r = kxadm("node4", change);
    EXPECT_EQ(r.status, 1) << change[1];
    EXPECT_NE(r.err.find("no quorum"), std::string::npos) << r.err;
  }
  // The majority goes on: changes, and green moved off node4; the minority
  // left green where it was.
  ok("node3", {KXADM_BIN, "service", "set", "blue", "side=major"});
  ok("node1", {KXADM_BIN, "service", "add", "plx", "red", "node2", "node3"});
  EXPECT_NE(services("node2").find("service plx green online primary node1"), std::string::npos);
  EXPECT_NE(services("node5").find("service plx green online primary node4"), std::string::npos);

  t0 = now_ms();
  partition({major, minor}, false);
  long merged = wait_view("node5", [](const NodeView& v) { return v.quorate && v.online.size() == 5; }, t0, 30000);
  std::printf("the partitions merged after %ld ms\n", merged);
  ASSERT_GE(merged, 0) << diagnosis();
  std::string majority = services("node1");
  for (const char* wanted : {"property before=split", "property side=major", "service plx red online primary node2",
                             "service plx green online primary node1"})
    EXPECT_NE(majority.find(wanted), std::string::npos) << wanted << " in\n" << majority;
  EXPECT_EQ(majority.find("side=minor"), std::string::npos);
  for (const auto& n : minor) EXPECT_EQ(services(n), majority) << n;
  // And the minority, back in the majority, changes again.
  ok("node4", {KXADM_BIN, "service", "set", "blue", "after=heal"});
  EXPECT_NE(services("node2").find("after=heal"), std::string::npos);
}

class EngineTable : public EngineCluster {};

TEST_F(EngineTable, ConcurrentChangesFromEveryNodeAreAllKeptAndEveryNodeEndsAlike) {
  boot_engine(3);
  ASSERT_FALSE(HasFatalFailure());
  ok("node1", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "node2", "node3"});
  const int kEach = 15;
  std::vector<std::future<mdsim::ExecResult>> writers;
  for (const char* n : {"node1", "node2", "node3"}) {
    std::string each = std::to_string(kEach);
    std::string loop = "i=0; while [ $i -lt " + each + " ]; do i=$((i+1)); ";
    loop += KXADM_BIN;
    loop += " service set blue ";
    loop += n;
    loop += "-$i=$i || exit 1; done";
    writers.push_back(std::async(std::launch::async, [this, n, loop] { return exec(n, {"sh", "-c", loop}, 120000); }));
  }
  for (auto& w : writers) {
    auto r = w.get();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string table = services("node1");
  int props = 0;
  for (size_t at = 0; (at = table.find("property ", at)) != std::string::npos; ++at) ++props;
  EXPECT_EQ(props, 3 * kEach) << table;
  for (const char* n : {"node2", "node3"}) EXPECT_EQ(services(n), table) << n;
}

TEST_F(EngineTable, AWholeClusterRestartFindsTheTableAgain) {
  boot_engine(3);
  ASSERT_FALSE(HasFatalFailure());
  ok("node2", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "node2", "node3", "--prop", "kept=yes"});
  std::string before = services("node1");
  for (const char* n : {"node1", "node2", "node3"}) ASSERT_TRUE(cluster_->stop_node(n)) << cluster_->error();
  // Node 3 comes back first, then the others.
  for (const char* n : {"node3", "node1", "node2"}) ASSERT_TRUE(cluster_->start_node(n)) << cluster_->error();
  ASSERT_GE(wait_view("node3", [](const NodeView& v) { return v.quorate && v.online.size() == 3; }, now_ms()), 0);
  EXPECT_NE(services("node3").find("property kept=yes"), std::string::npos);
  for (const char* n : {"node1", "node2", "node3"}) EXPECT_EQ(services(n), before) << n;
}

TEST_F(EngineTable, NodeCommandsAreRefusedForTheNodesAreTheEngines) {
  boot_engine(3);
  ASSERT_FALSE(HasFatalFailure());
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"node", "down", "node2"},
                                              {"node", "add", "9", "node9"},
                                              {"join", "2"},
                                              {"destroy"}}) {
    auto r = kxadm("node1", cmd);
    EXPECT_EQ(r.status, 1) << cmd[0];
    EXPECT_NE(r.err.find("the cluster engine's"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(view("node1").sees("node2"));
  // The nodes are the engine's node list, with the private names it gives.
  std::string nodes = kxadm("node2", {"show", "nodes"}).out;
  EXPECT_NE(nodes.find("node 3 node3 up private clusternode3-priv 172.16.4.3"), std::string::npos) << nodes;
}

// The daemon's socket from inside node1: what a misbehaving local client can
// do must not stop the daemon from answering the others.
TEST_F(EngineTable, TheDaemonDropsMalformedAndIdleClientsAndGoesOnAnswering) {
  boot_engine(3);
  ASSERT_FALSE(HasFatalFailure());
  pid_t pid = fork();
  if (pid == 0) {
    if (!cluster_->join("node1")) _exit(10);
    auto connect_raw = [] {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un sa {};
      sa.sun_family = AF_UNIX;
      std::strcpy(sa.sun_path, "/run/kxcpgd/socket");
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) _exit(11);
      return fd;
    };
    auto closed_by_daemon = [](int fd, const std::string& bytes) {
      if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
      struct timeval tv {8, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c;
      bool closed = read(fd, &c, 1) == 0;
      close(fd);
      return closed;
    };
    // Not the protocol; a header announcing more than the bound; a read
    // with a payload; a request and then more.
    std::string too_big = kxsim::wire::frame(kxsim::wire::kRead, "").substr(0, 8) + std::string("ÿÿÿ", 4);
    for (const std::string& bad : {std::string(12, 'x'), too_big, kxsim::wire::frame(kxsim::wire::kRead, "junk"),
                                   kxsim::wire::frame(kxsim::wire::kView, "")})
      if (!closed_by_daemon(connect_raw(), bad)) _exit(12);
    // Idle clients fill the daemon's table of clients; a reader still gets
    // its answer, and an idle client is dropped within its time limit.
    std::vector<int> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(connect_raw());
    kxsim::State st;
    kxsim::wire::View v;
    std::string why;
    long long t0 = EngineCluster::now_ms();
    int rc = KX_ESTATE;
    while (rc != KX_OK && EngineCluster::now_ms() - t0 < 10000) rc = kxsim::engine_read(st, v, why);
    if (rc != KX_OK) _exit(13);
    if (!closed_by_daemon(idle[0], "")) _exit(14);
    _exit(0);
  }
  EXPECT_EQ(mdsim::wait_status(pid), 0);
  EXPECT_TRUE(view("node1").quorate);
}

}  // namespace
}  // namespace mdtest
