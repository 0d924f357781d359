// The node daemon against clients that stall, send oversized records or
// hang up early: it stays up and keeps answering others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mdc_prot.h"
#include "plx_testnode.h"

namespace {

using plxtest::kMdccall;
using plxtest::kPlxcall;

const std::string kNullAnswer = "err_number=0\nexit_status=0\nhost=\ntext=\n";

class DaemonLimits : public plxtest::ClusterTest {
 protected:
  void SetUp() override {
    start(2);
    // The daemon's port on node2, from node2's binder.
    std::istringstream in(ok("node1", {"/usr/sbin/rpcinfo", "-p", "node2"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string prog, vers, proto, port;
      if (f >> prog >> vers >> proto >> port && prog == "100281" && proto == "tcp") port_ = std::stoi(port);
    }
    ASSERT_NE(port_, 0);
    daemons_ = node_processes("node2", "rpc.nodeproxyd");
    ASSERT_EQ(daemons_.size(), 1u);
  }

  // Runs fn in a child process inside node1's network; returns its status.
  int in_node1(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string ns = "/proc/" + std::to_string(node_pid("node1")) + "/ns/net";
      int fd = open(ns.c_str(), O_RDONLY);
      _exit(fd >= 0 && setns(fd, CLONE_NEWNET) == 0 ? fn() : 100);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  int connect_node2() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "10.213.0.2", &sa.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
  }

  // The daemon still answers and is the same process.
  void expect_daemon_unharmed() {
    EXPECT_EQ(exec("node1", {kMdccall, "-t", "20", "node2"}).out, kNullAnswer);
    EXPECT_EQ(node_processes("node2", "rpc.nodeproxyd"), daemons_);
  }

  int port_ = 0;
  std::vector<pid_t> daemons_;
};

bool send_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Whether the daemon hangs up within the time given (after whatever error
// reply it sends).
bool hung_up(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  while (poll(&p, 1, ms) > 0) {
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

void put32(std::vector<char>& b, uint32_t v) {
  v = htonl(v);
  b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
}

// A well-formed proxy call whose arguments add up to about 4 MiB: each
// argument is within its bound, the record is not.
std::vector<char> oversized_proxy_call() {
  std::vector<char> body;
  for (uint32_t v : {0x1234u, 0u, 2u, 100281u, 1u, 2u, 0u, 0u, 0u, 0u}) put32(body, v);  // call, no auth
  put32(body, 40);
  for (int i = 0; i < 40; ++i) {
    put32(body, 100000);
    body.insert(body.end(), 100000, 'a');
  }
  put32(body, 0);
  // Sent as fragments of 64 KiB, the last one marked.
  std::vector<char> wire;
  for (size_t at = 0; at < body.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, body.size() - at);
    put32(wire, static_cast<uint32_t>(n) | (at + n == body.size() ? 0x80000000u : 0u));
    wire.insert(wire.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
  }
  return wire;
}

TEST_F(DaemonLimits, ClientStalledInTheMiddleOfARecordDoesNotHoldUpOthers) {
  int ready[2], finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(finish[1]);
    int rc = in_node1([&] {
      int fd = connect_node2();
      // A record announced as 1000 bytes of which only 10 arrive.
      uint32_t mark = htonl(0x80000000u | 1000u);
      char part[10] = {};
      if (fd < 0 || !send_all(fd, &mark, 4) || !send_all(fd, part, sizeof part)) return 1;
      if (write(ready[1], "r", 1) != 1) return 1;
      char c;
      return read(finish[0], &c, 1) >= 0 ? 0 : 1;  // held open until told
    });
    _exit(rc);
  }
  close(ready[1]);
  close(finish[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Answered while the other connection still waits for its bytes.
  EXPECT_EQ(exec("node1", {kMdccall, "-t", "15", "node2"}).out, kNullAnswer);
  close(finish[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, OversizedRecordsAreDroppedWithTheirConnection) {
  // One fragment that claims almost 2 GiB.
  EXPECT_EQ(in_node1([&] {
              int fd = connect_node2();
              uint32_t mark = htonl(0xffffffffu);
              std::vector<char> data(65536, 'x');
              if (fd < 0 || !send_all(fd, &mark, 4)) return 1;
              send_all(fd, data.data(), data.size());
              return hung_up(fd, 20000) ? 0 : 2;
            }),
            0);
  // A valid call, too large to be taken in: the daemon gives up on the
  // connection instead of reading all of it (it would otherwise answer the
  // whole call, with the refusal of its credentials, and stay connected).
  EXPECT_EQ(in_node1([&] {
              int fd = connect_node2();
              if (fd < 0) return 1;
              std::vector<char> call = oversized_proxy_call();
              send_all(fd, call.data(), call.size());
              return hung_up(fd, 20000) ? 0 : 2;
            }),
            0);
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, ClientThatHangsUpBeforeALargeReplyDoesNotEndTheDaemon) {
  auto r = exec("node1", {kMdccall, "-t", "0", "node2", "/bin/sh", "-c", "yes | head -c 3000000"});
  ASSERT_EQ(r.out, "sent\n") << r.err;
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, OutputBeyondTheReplyBoundIsCutToIt) {
  // Counted in the node: the output is larger than a test capture.
  auto r = exec("node1", {"/bin/sh", "-c", std::string(kPlxcall) + " proxy node2 /bin/sh -c 'yes | head -c 5000000' | wc -c"});
  const std::string proxy_line = "Proxy command to: node2\n";
  EXPECT_EQ(r.out, std::to_string(proxy_line.size() + MDC_MAX_TEXTLEN) + "\n") << r.err;
  EXPECT_EQ(plxtest::reported(r.err, "exit_status"), "0");
  expect_daemon_unharmed();
}

}  // namespace
