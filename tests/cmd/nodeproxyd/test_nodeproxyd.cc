// The node daemon on a three-node cluster: proxied commands with their
// output and exit status, the filtered environment, who is refused, and the
// daemon started from the listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>

#include <string>
#include <vector>

#include "plx_testnode.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using plxtest::kKxadm;
using plxtest::kMdccall;
using plxtest::kPlxcall;
using plxtest::reported;

class NodeDaemon : public plxtest::ClusterTest {
 protected:
  // Proxies argv from node1 to target; stdout is what the user sees.
  mdsim::ExecResult proxy(const std::string& target, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kPlxcall, "proxy", target});
    return exec("node1", argv);
  }

  void kill_daemon(const std::string& node) { kill_for_good(node, "rpc.nodeproxyd"); }
};

TEST_F(NodeDaemon, ProxiedCommandsBringBackOutputAndExitStatus) {
  start(3);
  // A program only node2 has, to see the path a relative name gets.
  ok("node2", {"/bin/sh", "-c", "printf '#!/bin/sh\\necho \"$0 $*\"\\n' > /usr/sbin/plxtest-echo && "
                                "chmod 755 /usr/sbin/plxtest-echo"});
  std::string many = ok("node1", {"/usr/bin/seq", "1", "400"});
  ASSERT_GT(many.size(), 256u);

  struct Case {
    std::string target;
    std::vector<std::string> argv;
    std::string out;  // after the proxy line
    std::string exit_status;
  } cases[] = {
      {"node2", {"/bin/sh", "-c", "echo one; exit 2"}, "one\n", "2"},
      {"node3", {"/bin/sh", "-c", "echo lost; kill -9 $$"}, "remote daemon killed by signal", "9"},
      {"node2", {"/no/such/program"}, "", "255"},
      {"node3", {"/usr/bin/seq", "1", "400"}, many, "0"},
      {"node2", {"/bin/sh", "-c", "echo to-stderr >&2; exit 3"}, "to-stderr\n", "3"},
      {"node2", {"plxtest-echo", "a", "b"}, "/usr/sbin/plxtest-echo a b\n", "0"},
  };
  for (const auto& c : cases) {
    auto r = proxy(c.target, c.argv);
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Proxy command to: " + c.target + "\n" + c.out);
    EXPECT_EQ(reported(r.err, "result"), "2");
    EXPECT_EQ(reported(r.err, "exit_status"), c.exit_status);
  }

  // A command for this node itself is not forwarded.
  auto self = proxy("node1", {"/bin/echo", "here"});
  EXPECT_EQ(self.out, "");
  EXPECT_EQ(reported(self.err, "result"), "0");
}

TEST_F(NodeDaemon, CommandForTheSetPrimaryGoesToThePrimary) {
  start(3);
  // The service comes up on the first online node of its list.
  ok("node1", {kKxadm, "service", "add", "plx", "blue", "node3", "node1", "--prop", "index=1"});
  auto r = exec("node1", {kPlxcall, "proxy", "-p", "/bin/sh", "-c", "uname -n", "-s", "blue"});
  EXPECT_EQ(r.out, "Proxy command to: node3\nnode3\n");
  EXPECT_EQ(reported(r.err, "result"), "2");

  // Without a set there is no primary: run it here.
  r = exec("node1", {kPlxcall, "proxy", "-p", "/bin/uname", "-n"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(reported(r.err, "result"), "0");
}

TEST_F(NodeDaemon, OnlyTheFilteredEnvironmentIsForwarded) {
  start(2);
  auto r = exec("node1", {"/usr/bin/env", "-i", "HOME=/root", "USER=alice", "SECRET=x", "PATH=/usr/bin:/bin",
                          "DISPLAY=:7", "TERM=vt100", kPlxcall, "proxy", "node2", "/usr/bin/env"});
  EXPECT_EQ(r.out,
            "Proxy command to: node2\n"
            "PATH=/usr/bin:/bin\nDISPLAY=:7\nTERM=vt100\n"
            "LC_ALL=C\nLC_COLLATE=C\nLC_CTYPE=C\nLC_MESSAGES=C\nLC_MONETARY=C\nLC_NUMERIC=C\nLC_TIME=C\n");
}

TEST_F(NodeDaemon, TargetWithoutDaemonPrintsRpcFailureAndExitsZero) {
  start(3);
  kill_daemon("node3");
  auto r = proxy("node3", {"/bin/true"});
  EXPECT_EQ(r.out, "Proxy command to: node3\nrpc failure");
  EXPECT_THAT(r.err, HasSubstr("node3: RPC: "));
  EXPECT_EQ(reported(r.err, "exit_status"), "0");
  EXPECT_EQ(reported(r.err, "result"), "2");
}

TEST_F(NodeDaemon, CallersThatAreNotRootOnAClusterNodeAreRefused) {
  start(3);
  // Another user may not reach into the build tree: it gets its own copy.
  ok("node1", {"/bin/cp", kMdccall, "/usr/local/bin/mdccall"});
  const std::string nobody[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto as_nobody = [&](std::vector<std::string> argv) {
    if (argv[0] == kMdccall) argv[0] = "/usr/local/bin/mdccall";
    argv.insert(argv.begin(), std::begin(nobody), std::end(nobody));
    return argv;
  };
  // Nothing runs for a refused caller: the command would leave a file.
  const std::vector<std::string> mark = {"node2", "/usr/bin/touch", "/tmp/ran"};
  auto with_mark = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), mark.begin(), mark.end());
    return argv;
  };
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* logged;
  } cases[] = {
      {"root claiming another user", with_mark({kMdccall, "-u", "5"}), "caller is not root"},
      {"root claim from an unprivileged port", with_mark({kMdccall, "-U"}), "caller port is not privileged"},
      {"non-root process", as_nobody(with_mark({kMdccall})), "caller is not root"},
      {"non-root process claiming root", as_nobody(with_mark({kMdccall, "-u", "0"})),
       "caller port is not privileged"},
      {"device binding by another user", {kMdccall, "-p", "1", "-u", "5", "node2"}, "caller is not root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = exec("node1", c.argv);
    EXPECT_EQ(r.out, "err_number=13\nexit_status=-1\nhost=node2\ntext=rpc.nodeproxyd\n") << r.err;
    EXPECT_TRUE(exec("node2", {"/usr/bin/grep", "-q", std::string("request refused: ") + c.logged,
                               "/run/mdsim/syslog.log"})
                    .status == 0);
  }
  EXPECT_NE(exec("node2", {"/usr/bin/test", "-e", "/tmp/ran"}).status, 0);

  // A caller whose address names no cluster node.
  ok("node2", {"/bin/sed", "-i", "s/\\bnode1$/outsider/", "/etc/hosts"});
  auto r = exec("node1", with_mark({kMdccall}));
  EXPECT_EQ(r.out, "err_number=13\nexit_status=-1\nhost=node2\ntext=rpc.nodeproxyd\n");
  EXPECT_NE(exec("node2", {"/usr/bin/test", "-e", "/tmp/ran"}).status, 0);
  // node3 still knows node1 and runs its command.
  r = exec("node1", {kMdccall, "node3", "/bin/echo", "fine"});
  EXPECT_EQ(r.out, "err_number=0\nexit_status=0\nhost=node3\ntext=fine\n\n");

  // Weak credentials get the library's reply, an unknown procedure its own.
  EXPECT_EQ(exec("node1", {kMdccall, "-a", "none", "node3", "/bin/true"}).out,
            "rpc: node3: RPC: Authentication error; why = Client credential too weak\n");
  EXPECT_EQ(exec("node1", {kMdccall, "-p", "3", "node3"}).out, "rpc: node3: RPC: Procedure unavailable\n");

  // The null procedure answers anybody: checked with the system's client,
  // as another user and from the host node2 does not know.
  for (const char* to : {"node2", "node3"}) {
    auto null = exec("node1", as_nobody({"/usr/sbin/rpcinfo", "-T", "tcp", to, "100281", "1"}));
    EXPECT_EQ(null.out, "program 100281 version 1 ready and waiting\n") << null.err;
  }
  EXPECT_EQ(exec("node1", {kMdccall, "-a", "none", "-p", "0", "node2"}).out,
            "err_number=0\nexit_status=0\nhost=\ntext=\n");
}

TEST_F(NodeDaemon, NodeTakenDownIsRefusedAtOnceUntilItIsBackUp) {
  start(3);
  const std::string served = "err_number=0\nexit_status=0\nhost=node2\ntext=hello\n\n";
  const std::string refused = "err_number=13\nexit_status=-1\nhost=node2\ntext=rpc.nodeproxyd\n";
  const std::vector<std::string> command = {kMdccall, "-t", "10", "node2", "/bin/echo", "hello"};
  EXPECT_EQ(exec("node1", command).out, served);

  set_membership("node1", false, "node2");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exec("node1", command).out, refused);
  EXPECT_EQ(exec("node1", {kMdccall, "-t", "10", "-p", "1", "node2"}).out, refused);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(exec("node2", {"/usr/bin/grep", "-c", "request refused: caller is not an active cluster member",
                           "/run/mdsim/syslog.log"}).out,
            "2\n");
  // The other member is still served.
  EXPECT_EQ(exec("node3", command).out, served);

  set_membership("node1", true, "node2");
  EXPECT_EQ(exec("node1", command).out, served);
}

// A name server inside a node's network that answers every address lookup
// with one name, as whoever controls an address's reverse zone can; other
// questions get no answer records. Serves until killed.
pid_t start_lying_name_server(pid_t node, const char* name) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::string ns = "/proc/" + std::to_string(node) + "/ns/net";
  int nsfd = open(ns.c_str(), O_RDONLY);
  int fd = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0 ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
  for (int served = 0; served < 1000; ++served) {
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 17) continue;
    size_t at = 12;  // the question's name, then its type and class
    while (at < static_cast<size_t>(n) && q[at] != 0) at += q[at] + 1u;
    if (at + 5 > static_cast<size_t>(n)) continue;
    bool ptr = q[at + 1] == 0 && q[at + 2] == 12;
    std::vector<unsigned char> r(q, q + at + 5);
    r[2] = 0x81, r[3] = 0x80;                 // a response, recursion available, no error
    r[6] = 0, r[7] = ptr ? 1 : 0;             // answers
    r[8] = r[9] = r[10] = r[11] = 0;          // no authority or additional records
    if (ptr) {
      std::string rdata = std::string(1, static_cast<char>(std::strlen(name))) + name;
      rdata.push_back('\0');
      unsigned char rr[] = {0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 60, 0, static_cast<unsigned char>(rdata.size())};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), rdata.begin(), rdata.end());
    }
    sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  _exit(0);
}

TEST_F(NodeDaemon, CallerWhoseNameDoesNotLeadBackToItsAddressIsRefused) {
  start(3);
  // node2 no longer knows node1's address itself and asks a name server,
  // which claims that it is node3's. The name node3 still leads to node3's
  // own address.
  pid_t dns = start_lying_name_server(node_pid("node2"), "node3");
  ok("node2", {"/bin/sh", "-c",
               "sed -i '/[[:space:]]node1$/d' /etc/hosts && rm -f /etc/resolv.conf && "
               "printf 'nameserver 127.0.0.1\\noptions timeout:1 attempts:1\\n' > /etc/resolv.conf"});
  EXPECT_EQ(ok("node2", {"/usr/bin/getent", "hosts", "10.213.0.1"}), "10.213.0.1      node3\n");
  EXPECT_EQ(exec("node1", {kMdccall, "-t", "10", "node2", "/usr/bin/touch", "/tmp/ran"}).out,
            "err_number=13\nexit_status=-1\nhost=node2\ntext=rpc.nodeproxyd\n");
  EXPECT_NE(exec("node2", {"/usr/bin/test", "-e", "/tmp/ran"}).status, 0);
  EXPECT_EQ(exec("node2", {"/usr/bin/grep", "-c", "request refused: caller's host name does not lead back to its address",
                           "/run/mdsim/syslog.log"}).out,
            "1\n");
  // node3 itself, whose name does lead back, is served.
  EXPECT_EQ(exec("node3", {kMdccall, "node2", "/bin/echo", "fine"}).out,
            "err_number=0\nexit_status=0\nhost=node2\ntext=fine\n\n");
  kill(dns, SIGKILL);
  waitpid(dns, nullptr, 0);
}

TEST_F(NodeDaemon, DaemonStartedByTheListenerServesAndIsRestartedOnDemand) {
  start(3, {"node3"});
  ASSERT_FALSE(node_processes("node3", "rpclisten").empty());
  auto r = proxy("node3", {"/bin/sh", "-c", "echo from-listener; exit 4"});
  EXPECT_EQ(r.out, "Proxy command to: node3\nfrom-listener\n");
  EXPECT_EQ(reported(r.err, "exit_status"), "4");
  EXPECT_EQ(exec("node1", {kMdccall, "-U", "node3", "/bin/true"}).out,
            "err_number=13\nexit_status=-1\nhost=node3\ntext=rpc.nodeproxyd\n");

  // The listener keeps the endpoint: a new connection starts a new daemon.
  kill_daemon("node3");
  r = proxy("node3", {"/bin/echo", "again"});
  EXPECT_EQ(r.out, "Proxy command to: node3\nagain\n");
}

TEST_F(NodeDaemon, WithoutThePluginTheFirstRequestIsAnsweredAsNotBound) {
  start(2);
  // The daemon binds at its first request that needs the plug-in.
  ok("node2", {"/bin/rm", "-f", "/usr/lib/lvm/libplx_kx.so"});
  EXPECT_EQ(exec("node1", {kMdccall, "-p", "1", "node2"}).out,
            "err_number=-10\nexit_status=-10\nhost=node2\ntext=this host is not in a cluster\n");
  // From then on the stubs answer, and they know no cluster node.
  EXPECT_EQ(exec("node1", {kMdccall, "node2", "/bin/true"}).out,
            "err_number=13\nexit_status=-1\nhost=node2\ntext=rpc.nodeproxyd\n");
}

TEST_F(NodeDaemon, ProxyRequestIsAnsweredAsNotBoundWhenThePluginIsMissing) {
  start(2);
  ok("node2", {"/bin/rm", "-f", "/usr/lib/lvm/libplx_kx.so"});
  EXPECT_EQ(exec("node1", {kMdccall, "node2", "/bin/true"}).out,
            "err_number=-11\nexit_status=-2\nhost=node2\ntext=remote command exit code was non-zero\n");
}

}  // namespace
