// The plug-in keeps its handle to a node daemon across calls: a burst of
// proxied commands from one process is one connection from one reserved
// port, and a kept handle to a daemon that was restarted is replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plx_testnode.h"

namespace {

using plxtest::kPlxcall;

class KeptHandles : public plxtest::ClusterTest {
 protected:
  // Runs plxcall proxy-steps from node1 to node2.
  mdsim::ExecResult steps(const std::vector<std::string>& list) {
    std::vector<std::string> argv{kPlxcall, "proxy-steps", "node2"};
    argv.insert(argv.end(), list.begin(), list.end());
    return exec("node1", argv);
  }
};

// Every "exit_status=" plxcall reported, in order.
std::vector<std::string> exit_statuses(const std::string& err) {
  std::vector<std::string> all;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("exit_status=", 0) == 0) all.push_back(line.substr(12));
  return all;
}

// The remote ends ("ADDR:PORT", in the kernel's hex) of the established
// connections in a /proc/net/tcp listing whose remote port is reserved and
// that come from another node: the node's own clients of its binder, such as
// its supervisor's checks, come over the loopback (127/8, whose first byte
// the kernel prints last).
std::set<std::string> reserved_peers(const std::string& listing) {
  std::set<std::string> peers;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    if (!(f >> slot >> local >> remote >> state) || state != "01") continue;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    unsigned port = std::stoul(remote.substr(colon + 1), nullptr, 16);
    bool loopback = colon == 8 && remote.compare(6, 2, "7F") == 0;
    if (port >= 600 && port < 1024 && !loopback) peers.insert(remote);
  }
  return peers;
}

TEST_F(KeptHandles, BurstOfProxiedCommandsIsOneConnectionFromOneReservedPort) {
  start(2);
  const int kCalls = 6;
  std::vector<std::string> list(kCalls, "cat /proc/net/tcp");
  auto r = steps(list);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(exit_statuses(r.err), std::vector<std::string>(kCalls, "0"));
  // Each listing is node2's view while one of the commands ran.
  std::set<std::string> seen;
  int listings = 0;
  std::istringstream in(r.out);
  std::string one, line;
  auto flush = [&] {
    if (one.empty()) return;
    auto peers = reserved_peers(one);
    EXPECT_EQ(peers.size(), 1u) << one;
    seen.insert(peers.begin(), peers.end());
    ++listings;
    one.clear();
  };
  while (std::getline(in, line)) {
    if (line == "Proxy command to: node2") {
      flush();
      continue;
    }
    one += line + "\n";
  }
  flush();
  EXPECT_EQ(listings, kCalls);
  EXPECT_EQ(seen.size(), 1u) << "every call should have come over the same connection";
}

TEST_F(KeptHandles, KeptHandleToARestartedDaemonIsReplaced) {
  start(2);
  // The second step has node2's daemon killed by a command it runs for
  // another process, and waits until its supervisor has it registered
  // again: the kept handle's connection is then gone.
  const std::string restart = std::string("!") + kPlxcall +
                              " proxy node2 /bin/sh -c 'kill -9 $PPID' >/dev/null 2>&1; "
                              "i=0; until rpcinfo -T tcp node2 100281 1 >/dev/null 2>&1; do "
                              "i=$((i+1)); [ $i -lt 400 ] || exit 1; sleep 0.05; done";
  auto r = steps({"echo first", restart, "echo second", "echo third"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Proxy command to: node2\nfirst\n"
            "Proxy command to: node2\nsecond\n"
            "Proxy command to: node2\nthird\n");
  EXPECT_EQ(exit_statuses(r.err), (std::vector<std::string>{"0", "0", "0"}));
}

// The daemon keeps the host database's verdict on a connection's peer, but
// a kept connection still sees its caller taken down and brought back, and
// a host file rewritten in place (same inode, same size) that no longer
// names the caller.
TEST_F(KeptHandles, AKeptConnectionSeesMembershipAndHostFileChanges) {
  start(3);
  // A step marked "!" runs on the calling node itself, not through the proxy
  // (marked by insert: GCC 12 at -O3 warns wrongly about "!" + a returned string).
  auto here = [](std::string step) { return step.insert(0, 1, '!'); };
  auto r = steps({"cat /proc/net/tcp", here(membership_step("node1", false, "node2")), "echo while down",
                  here(membership_step("node1", true, "node2")),
                  "cat /proc/net/tcp",
                  "sed 's/\\bnode1$/nodex/' /etc/hosts > /tmp/hosts && cat /tmp/hosts > /etc/hosts",
                  "echo renamed"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto statuses = exit_statuses(r.err);
  ASSERT_EQ(statuses.size(), 5u) << r.err;
  EXPECT_EQ(statuses[0], "0");
  EXPECT_NE(statuses[1], "0") << "served while the caller was down";
  EXPECT_EQ(statuses[2], "0");
  EXPECT_EQ(statuses[3], "0");
  EXPECT_NE(statuses[4], "0") << "served after the host file stopped naming the caller";
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("while down")));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("renamed")));
  // Both listings show the one connection all steps came over.
  std::vector<std::set<std::string>> listings;
  std::istringstream in(r.out);
  std::string one, line;
  while (std::getline(in, line)) {
    if (line.rfind("Proxy command to:", 0) == 0) {
      if (!one.empty()) listings.push_back(reserved_peers(one));
      one.clear();
    } else if (line.find(": ") != std::string::npos) {
      one += line + "\n";
    }
  }
  if (!one.empty()) listings.push_back(reserved_peers(one));
  ASSERT_EQ(listings.size(), 2u) << r.out;
  EXPECT_EQ(listings[0].size(), 1u);
  EXPECT_EQ(listings[0], listings[1]);
  auto logged = [&](const char* why) {
    std::string pattern = "request refused: ";
    pattern.append(why);
    return exec("node2", {"/usr/bin/grep", "-c", pattern, "/run/mdsim/syslog.log"}).out;
  };
  // On the engine the steps that take node1 out and back in ask node2 until
  // it refuses and serves again, refusals that are logged too.
  if (on_engine()) {
    const std::string count = logged("caller is not an active cluster member");
    EXPECT_GE(std::atoi(count.c_str()), 2) << count;
  } else {
    EXPECT_EQ(logged("caller is not an active cluster member"), "1\n");
  }
  EXPECT_EQ(logged("caller is not a cluster node"), "1\n");
}

}  // namespace
