// The daemons of a booted cluster node under their supervisor: one killed
// with SIGKILL comes back within a bounded time, registered again so that
// its clients on other nodes reach it, and the node's system log tells how
// it died.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A restart takes the first back-off step (0.1 s) and the daemon's start.
constexpr auto kBackWithin = std::chrono::seconds(10);

class SupervisedDaemons : public mdtest::BootedCluster {
 protected:
  // node3 starts its node daemon from the listener.
  void SetUp() override { boot({"20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd"}, 3, {"node3"}); }

  mdsim::ExecResult sh(const std::string& node, const std::string& script) {
    return cluster_->exec(node, {"/bin/sh", "-c", script});
  }
  // The daemon's pid from its supervisor's pid file, "" while there is none.
  std::string daemon_pid(const std::string& node, const std::string& pidfile) {
    auto r = sh(node, "cut -d' ' -f1 " + pidfile + " 2>/dev/null");
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
};

TEST_F(SupervisedDaemons, KilledDaemonComesBackRegisteredAndItsEndIsLogged) {
  struct Row {
    const char* node;
    const char* name;
    const char* pidfile;
    const char* prog;
    // Run on node1 once the daemon is back: its clients reach it.
    std::vector<std::string> client;
    const char* answer;
  };
  const Row rows[] = {
      {"node2", "rpc.dgd", "/run/rpc.dgd.pid", "100229", {DGDCTL_BIN, "show", "node2"}, "sets of node2:"},
      {"node2", "rpc.nodeproxyd", "/run/rpc.nodeproxyd.pid", "100281",
       {"/usr/sbin/rpcinfo", "-T", "tcp", "node2", "100281", "1"}, "ready and waiting"},
      {"node3", "rpclisten", "/run/rpclisten.pid", "100281",
       {"/usr/sbin/rpcinfo", "-T", "tcp", "node3", "100281", "1"}, "ready and waiting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string old = daemon_pid(row.node, row.pidfile);
    ASSERT_FALSE(old.empty());
    ASSERT_EQ(sh(row.node, "kill -9 " + old).status, 0);

    std::string now;
    bool back = false;
    for (auto until = Clock::now() + kBackWithin; !back && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = daemon_pid(row.node, row.pidfile);
      back = !now.empty() && now != old &&
             sh(row.node, std::string("rpcinfo -T tcp localhost ") + row.prog + " 1").status == 0;
    }
    ASSERT_TRUE(back) << "not back and registered within 10 s; pid file has \"" << now << "\"";
    auto client = cluster_->exec("node1", row.client);
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_THAT(client.out, HasSubstr(row.answer));

    auto log = sh(row.node, "cat /run/mdsim/syslog.log");
    EXPECT_THAT(log.out, HasSubstr(std::string(row.name) + " (pid " + old + ") killed by signal 9 (SIGKILL)"));
    EXPECT_THAT(log.out, HasSubstr(std::string("removed the registration of program ") + row.prog +
                                   " version 1 that " + row.name + " left"));
    EXPECT_THAT(log.out, HasSubstr(std::string("restarting ") + row.name + " in 100 ms"));
    EXPECT_THAT(log.out, HasSubstr(std::string(row.name) + " registered program " + row.prog + " version 1"));
  }
}

}  // namespace
