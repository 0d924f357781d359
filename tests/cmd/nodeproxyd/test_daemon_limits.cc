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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mdc_prot.h"
#include "plx_testnode.h"
#include "raw_rpc.h"

namespace {

using plxtest::kMdccall;
using plxtest::kPlxcall;

const std::string kNullAnswer = "err_number=0\nexit_status=0\nhost=\ntext=\n";

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// node1 plays the hostile client, node3 the other member that keeps calling,
// node2 runs the daemon under test.
class DaemonLimits : public plxtest::ClusterTest {
 protected:
  virtual std::vector<std::string> listener_nodes() const { return {}; }

  void SetUp() override {
    start(3, listener_nodes());
    find_daemon();
  }

  // The daemon's port on node2, from node2's binder, and its process.
  void find_daemon() {
    port_ = 0;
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

  // Replaces node2's daemon by one started by hand with an environment
  // variable set, once it is registered and answers.
  void restart_daemon_with(const std::string& setting) {
    kill_for_good("node2", "rpc.nodeproxyd");
    ok("node2", {"/bin/sh", "-c",
                 "rpcinfo -d 100281 1; env " + setting + " /usr/sbin/rpc.nodeproxyd && "
                 "i=0; until rpcinfo -T tcp localhost 100281 1 >/dev/null 2>&1; do "
                 "i=$((i+1)); [ $i -lt 400 ] || exit 1; sleep 0.05; done"});
    find_daemon();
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

  // A connection from node1 that send_prefix has written to, held open by
  // a child process until release().
  struct Held {
    pid_t pid = -1;
    int finish = -1;
    // Closes the connection; true when the child did its part.
    bool release() {
      close(finish);
      int st = 0;
      waitpid(pid, &st, 0);
      return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
  };

  // Runs setup in a child inside node1's network, which then keeps what it
  // opened until release().
  Held hold_in_node1(const std::function<bool()>& setup) {
    int ready[2], finish[2];
    Held h;
    if (pipe(ready) != 0 || pipe(finish) != 0) return h;
    h.pid = fork();
    if (h.pid == 0) {
      close(ready[0]);
      close(finish[1]);
      _exit(in_node1([&] {
        if (!setup()) return 1;
        if (write(ready[1], "r", 1) != 1) return 1;
        char c;
        return read(finish[0], &c, 1) >= 0 ? 0 : 1;
      }));
    }
    close(ready[1]);
    close(finish[0]);
    char c;
    if (read(ready[0], &c, 1) != 1) h.finish = -1;
    else h.finish = finish[1];
    close(ready[0]);
    return h;
  }

  Held hold_from_node1(const std::function<bool(int)>& send_prefix, bool reserved = false) {
    return hold_in_node1([&] {
      int fd = rawrpc::connect_to("10.213.0.2", port_, reserved);
      return fd >= 0 && send_prefix(fd);
    });
  }

  // count null calls from a node, each with a 2 s time-out, all answered.
  void expect_null_calls_answered(int count, const std::string& from = "node3") {
    auto r = exec(from, {kMdccall, "-t", "2", "-n", std::to_string(count), "node2"});
    EXPECT_EQ(r.out, times(count, kNullAnswer)) << from << ": " << r.err;
    std::cout << "null calls from " << from << ": " << r.err;
  }

  // A proxied command from a node is run and answered.
  void expect_proxy_answered(const std::string& from = "node3") {
    // A daemon that does not answer holds the plug-in for its hour; the
    // test waits 15 s.
    auto r = cluster_->exec(from, {kPlxcall, "proxy", "node2", "/bin/echo", "still-serving"}, 15000);
    EXPECT_EQ(r.out, "Proxy command to: node2\nstill-serving\n") << from << ": " << r.err;
  }

  // A field of the daemon's /proc status in kB, e.g. "VmRSS".
  long daemon_status_kb(const char* field) const {
    std::istringstream in(plxtest::read_file("/proc/" + std::to_string(daemons_[0]) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::string(field) + ":", 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
  }

  size_t daemon_descriptors() const {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemons_[0]) + "/fd", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

  int port_ = 0;
  std::vector<pid_t> daemons_;
};

// The record handling is the same whether the daemon was started at boot or
// by the listener.
class RecordHandling : public DaemonLimits, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> listener_nodes() const override {
    if (GetParam()) return {"node2"};
    return {};
  }
};

INSTANTIATE_TEST_SUITE_P(StartedBy, RecordHandling, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Listener" : "Boot"); });

TEST_P(RecordHandling, PartialRecordsOfAnySizeDoNotHoldUpOtherNodes) {
  for (uint32_t size : {65536u + 1, 512u << 10, (1u << 20) - 1}) {
    SCOPED_TRACE(size);
    Held h = hold_from_node1([&](int fd) {
      std::vector<char> part(1000, 'p');
      return rawrpc::send_all(fd, rawrpc::record_mark(size)) && rawrpc::send_all(fd, part);
    });
    ASSERT_GE(h.finish, 0);
    expect_null_calls_answered(20);
    expect_proxy_answered();
    EXPECT_TRUE(h.release());
  }
  expect_daemon_unharmed();
}

TEST_P(RecordHandling, CallSentInFiftyFragmentsIsAnswered) {
  const std::string word(3000, 'f');
  struct Case {
    const char* what;
    uint32_t proc;
    std::vector<std::string> argv;
    const char* text;
  } cases[] = {
      {"null call", mdc_null, {}, ""},
      {"proxy call", mdc_proxy, {"/bin/echo", word}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = c.text ? c.text : word + "\n";
    EXPECT_EQ(in_node1([&] {
                int fd = rawrpc::connect_to("10.213.0.2", port_, true);
                if (fd < 0) return 1;
                std::vector<char> body = rawrpc::call_body(77, c.proc, c.argv);
                if (!rawrpc::send_all(fd, rawrpc::as_fragments(body, 50))) return 2;
                std::vector<char> reply;
                if (!rawrpc::read_record(fd, reply, 10000)) return 3;
                mdc_bind_res_t res{};
                bool ok = rawrpc::decode_reply(reply, 77, &res);
                ok = ok && res.status.err_number == 0 && expected == (res.status.text ? res.status.text : "");
                xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
                return ok ? 0 : 4;
              }),
              0);
  }
  expect_daemon_unharmed();
}

using rawrpc::send_all;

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

// count connections from node1 that stay idle, made by uid (65534: no
// reserved ports) or by root from reserved ports.
bool open_idle_connections(int port, int count, uid_t uid, std::vector<int>& fds) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) return false;
  for (int i = 0; i < count; ++i) {
    int fd = rawrpc::connect_to("10.213.0.2", port, uid == 0);
    if (fd < 0) return false;
    fds.push_back(fd);
  }
  return true;
}

TEST_F(DaemonLimits, FloodOfIdleConnectionsFromOneAddressLeavesMembersServed) {
  // The plug-in is loaded and the log connection open before the baseline
  // is taken.
  expect_proxy_answered("node1");
  exec("node1", {kMdccall, "-u", "5", "node2", "/bin/true"});
  const long rss_before = daemon_status_kb("VmRSS");
  const size_t fds_before = daemon_descriptors();
  struct Case {
    const char* what;
    uid_t uid;
    int count;
  } cases[] = {{"unprivileged user", 65534, 1500}, {"root from reserved ports", 0, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> fds;
    Held flood = hold_in_node1([&] { return open_idle_connections(port_, c.count, c.uid, fds); });
    ASSERT_GE(flood.finish, 0);
    // Members, the flooding node's root among them, are still served.
    expect_null_calls_answered(20, "node1");
    expect_proxy_answered("node1");
    expect_null_calls_answered(20, "node3");
    expect_proxy_answered("node3");
    const long rss = daemon_status_kb("VmRSS");
    const size_t fds_now = daemon_descriptors();
    std::cout << c.what << ": " << c.count << " connections held, daemon VmRSS " << rss << " kB (before "
              << rss_before << " kB), " << fds_now << " descriptors (before " << fds_before << ")\n";
    EXPECT_LE(fds_now, fds_before + 64);
    EXPECT_LE(rss, rss_before + 16 * 1024);
    EXPECT_TRUE(flood.release());
    // Once the flood is gone, so are its descriptors and its memory.
    for (int i = 0; i < 100 && daemon_descriptors() > fds_before; ++i) usleep(50000);
    EXPECT_EQ(daemon_descriptors(), fds_before);
    EXPECT_LE(daemon_status_kb("VmRSS"), rss_before + 4 * 1024);
  }
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, IdleAndStalledConnectionsAreClosedAfterTheTimeOut) {
  // An idle connection, one stalled in a record and one that was answered
  // and then left open: the daemon hangs up on each after its idle time-out,
  // here 4 seconds instead of 20, and not before.
  restart_daemon_with("MDC_IDLE_TIMEOUT=4");
  EXPECT_EQ(in_node1([&] {
              int idle = rawrpc::connect_to("10.213.0.2", port_, false);
              int stalled = rawrpc::connect_to("10.213.0.2", port_, false);
              int answered = rawrpc::connect_to("10.213.0.2", port_, false);
              if (idle < 0 || stalled < 0 || answered < 0) return 1;
              std::vector<char> part(10, 's');
              if (!rawrpc::send_all(stalled, rawrpc::record_mark(1000)) || !rawrpc::send_all(stalled, part)) return 1;
              std::vector<char> reply;
              if (!rawrpc::send_all(answered, rawrpc::as_fragments(rawrpc::call_body(5, mdc_null), 1)) ||
                  !rawrpc::read_record(answered, reply, 5000))
                return 2;
              auto t0 = std::chrono::steady_clock::now();
              for (int fd : {idle, stalled, answered})
                if (!hung_up(fd, 30000)) return 3;
              auto waited = std::chrono::steady_clock::now() - t0;
              return waited >= std::chrono::seconds(3) ? 0 : 4;
            }),
            0);
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, OthersAreServedWhileACommandRuns) {
  // node1's command runs for 4 s; node3 is answered meanwhile.
  pid_t slow = fork();
  if (slow == 0) {
    auto r = exec("node1", {kMdccall, "-t", "30", "node2", "/bin/sh", "-c", "sleep 4; echo slow; exit 6"});
    _exit(r.out == "err_number=-11\nexit_status=6\nhost=node2\ntext=slow\n\n" ? 0 : 1);
  }
  usleep(500000);
  auto t0 = std::chrono::steady_clock::now();
  expect_null_calls_answered(20);
  expect_proxy_answered();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  int st = 0;
  waitpid(slow, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the slow command's reply";
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, OutputOfWhatACommandLeftRunningIsCutOffAfterItsExit) {
  // The command exits at once; what it leaves behind writes to the pipe
  // without end and without pause. The reply keeps the command's own status
  // and output.
  auto t0 = std::chrono::steady_clock::now();
  auto r = exec("node1", {kMdccall, "-t", "20", "node2", "/bin/sh", "-c",
                          "(while :; do echo spam; sleep 0.02; done) & echo done; exit 3"});
  auto took = std::chrono::steady_clock::now() - t0;
  const std::string head = "err_number=-11\nexit_status=3\nhost=node2\ntext=";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out << r.err;
  EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(8));
  std::cout << "reply after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  expect_null_calls_answered(5);
  expect_daemon_unharmed();
}

TEST_F(DaemonLimits, CommandsBeyondTheBoundAreRefusedClearly) {
  // Eight commands at once run side by side; a ninth meanwhile is refused
  // with a record that says why; a command after them runs again.
  const std::string script = std::string("for i in 1 2 3 4 5 6 7 8; do ") + kMdccall +
                             " -t 30 node2 /bin/sh -c \"sleep 3; echo slot$i\" > /tmp/slot$i & done; sleep 1; " +
                             kMdccall + " -t 10 node2 /bin/echo ninth; wait; cat /tmp/slot1 /tmp/slot8";
  auto t0 = std::chrono::steady_clock::now();
  auto r = exec("node1", {"/bin/sh", "-c", script});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(r.out,
            "err_number=11\nexit_status=-1\nhost=node2\n"
            "text=rpc.nodeproxyd: too many proxied commands running on node2 (8), try again later\n\n"
            "err_number=0\nexit_status=0\nhost=node2\ntext=slot1\n\n"
            "err_number=0\nexit_status=0\nhost=node2\ntext=slot8\n\n")
      << r.err;
  EXPECT_EQ(exec("node2", {"/usr/bin/grep", "-c", "proxied command refused: 8 commands running",
                           "/run/mdsim/syslog.log"}).out,
            "1\n");
  expect_proxy_answered();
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
