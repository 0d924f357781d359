// What a proxied command inherits from the node daemon: standard input from
// /dev/null, the output pipe as standard output and error and no other
// descriptor, every signal at its default action and none blocked, and
// exactly the environment the caller sent, however the daemon was started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plx_testnode.h"

namespace {

using plxtest::kMdccall;
using plxtest::kPlxcall;
using plxtest::reported;

const char* const kChildview = NPTEST_CHILDVIEW;

// What childview prints under the daemon, after the proxy line.
const std::string kView =
    "fd 0 /dev/null r\n"
    "fd 1 pipe w\n"
    "fd 2 =1 w\n"
    "SigBlk:\t0000000000000000\n"
    "SigIgn:\t0000000000000000\n"
    "env PATH=/usr/bin:/bin\n"
    "env DISPLAY=:7\n"
    "env TERM=vt100\n"
    "env LC_ALL=C\nenv LC_COLLATE=C\nenv LC_CTYPE=C\nenv LC_MESSAGES=C\nenv LC_MONETARY=C\nenv LC_NUMERIC=C\n"
    "env LC_TIME=C\n";

class ProxyChild : public plxtest::ClusterTest {
 protected:
  // childview run on target through the plug-in, from a caller with a few
  // variables the proxy does not forward.
  mdsim::ExecResult view_on(const std::string& target) {
    return exec("node1", {"/usr/bin/env", "-i", "HOME=/root", "SECRET=x", "PATH=/usr/bin:/bin", "DISPLAY=:7",
                          "TERM=vt100", kPlxcall, "proxy", target, kChildview});
  }

  // A line of /proc/PID/status, or "" .
  static std::string status_line(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + ":\t", 0) == 0) return line.substr(key.size() + 2);
    return "";
  }
};

TEST_F(ProxyChild, GetsOnlyItsPipeDefaultSignalsAndTheEnvironmentSent) {
  // node3's daemon has the listener's connection as its standard input.
  start(3, {"node3"});
  for (const std::string target : {"node2", "node3"}) {
    SCOPED_TRACE(target);
    auto r = view_on(target);
    EXPECT_EQ(r.out, "Proxy command to: " + target + "\n" + kView) << r.err;
    EXPECT_EQ(reported(r.err, "exit_status"), "0");
  }
}

TEST_F(ProxyChild, WhatTheDaemonsLauncherLeftBlockedOrIgnoredDoesNotReachIt) {
  start(2);
  kill_for_good("node2", "rpc.nodeproxyd");
  // The killed daemon's registration would keep the new one from starting.
  ok("node2", {"/usr/sbin/rpcinfo", "-d", "100281", "1"});
  ok("node2", {kChildview, "--launch", "/usr/sbin/rpc.nodeproxyd"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (exec("node1", {kMdccall, "node2"}).status != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the relaunched daemon does not answer";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto daemons = node_processes("node2", "rpc.nodeproxyd");
  ASSERT_EQ(daemons.size(), 1u);
  // The daemon itself keeps them: SIGUSR1 (signal 10) blocked, SIGQUIT (3)
  // and SIGUSR2 (12) ignored.
  EXPECT_EQ(status_line(daemons[0], "SigBlk"), "0000000000000200");
  unsigned long ignored = std::stoul(status_line(daemons[0], "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x804, 0x804u) << std::hex << ignored;

  auto r = view_on("node2");
  EXPECT_EQ(r.out, "Proxy command to: node2\n" + kView) << r.err;
}

}  // namespace
