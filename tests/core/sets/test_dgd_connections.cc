// The set daemon's connections: a flood of idle ones costs bounded memory
// and does not keep other callers out, and idle ones are closed after the
// time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dgd_host.h"
#include "dgd_prot.h"
#include "meta_base.h"

namespace {

using dgdtest::text;
using Clock = std::chrono::steady_clock;

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class DaemonConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flood needs more descriptors than the default limit.
    rlimit rl{8192, 8192};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_EQ(host.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
    mdclrerror(&err);
    metarpccloseall();
  }

  void daemon(const std::vector<std::string>& options = {}) {
    ASSERT_EQ(host.start_daemon(options), "");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port = pmap_getport(&sin, MDRPC_PROG, MDRPC_VERS, IPPROTO_TCP);
    ASSERT_NE(port, 0);
  }

  // n connections to the daemon from source address from, connected and
  // left idle. Returns them (also kept for the tear-down).
  std::vector<int> connect_idle(const char* from, int n) {
    std::vector<int> made;
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(port);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      fds.push_back(fd);
      if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) break;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 2000) != 1) break;
      made.push_back(fd);
    }
    EXPECT_EQ(static_cast<int>(made.size()), n) << "connecting from " << from;
    return made;
  }

  // A null call on a new connection, and how long it took.
  Clock::duration timed_null_call() {
    metarpccloseall();
    auto t0 = Clock::now();
    EXPECT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
    return Clock::now() - t0;
  }

  dgdtest::Host host;
  u_short port = 0;
  std::vector<int> fds;
  md_error_t err = mdnullerror;
};

// The daemon has ended the connection (the peer reads its end).
bool ended_by_daemon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

int still_open(const std::vector<int>& conns) {
  int n = 0;
  for (int fd : conns) n += ended_by_daemon(fd) ? 0 : 1;
  return n;
}

// The process's processor time (user and system) in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

long millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// 2,000 idle connections: 1,000 from one address and 1,000 from fifty
// others. The daemon keeps 32 of the one address and 128 in all, its
// memory grows by a bounded amount, and a null call on a new connection
// is answered at once.
TEST_F(DaemonConnections, FloodOfIdleConnectionsCostsBoundedMemory) {
  // Under the address sanitizer the daemon would hold what it frees in a
  // quarantine of up to 256 MB, which is not memory the bound is about, and
  // would give nothing back to the system.
  const char* asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0").c_str(), 1);
  daemon();
  Clock::duration before = timed_null_call();
  long rss0 = rss_kb(host.daemon_pid());
  ASSERT_GT(rss0, 0);

  std::vector<int> one = connect_idle("127.0.0.2", 1000);
  std::vector<int> many;
  for (int a = 1; a <= 50; ++a) {
    std::vector<int> part = connect_idle(("127.0.3." + std::to_string(a)).c_str(), 20);
    many.insert(many.end(), part.begin(), part.end());
  }
  // The null call's connection queues behind the flood's: when it is
  // answered, the daemon has taken in every one of them.
  Clock::duration during = timed_null_call();
  long rss1 = rss_kb(host.daemon_pid());
  int open_one = still_open(one), open_all = open_one + still_open(many);
  std::printf("idle flood: RSS %ld kB before, %ld kB with 2,000 connections offered; %d kept (%d from the one "
              "address); null call %ld ms before, %ld ms during\n",
              rss0, rss1, open_all, open_one, millis(before), millis(during));
  EXPECT_LE(open_one, 32);
  EXPECT_LE(open_all, 128);
  EXPECT_LT(rss1 - rss0, 24 * 1024) << "kB grown";
  EXPECT_LT(millis(during), 2000);
  // The connections turned away are freed, not left for the loop to spin on.
  long cpu0 = cpu_ticks(host.daemon_pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(cpu_ticks(host.daemon_pid()) - cpu0, sysconf(_SC_CLK_TCK) / 10) << "ticks busy while idle";

  // The flood going away leaves the daemon serving as before, and gives
  // back the memory the connections took.
  for (int fd : fds) close(fd);
  fds.clear();
  EXPECT_LT(millis(timed_null_call()), 2000);
  long rss2 = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss2 = rss_kb(host.daemon_pid());
    if (rss2 - rss0 < (rss1 - rss0) / 2) break;
    ASSERT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
  }
  std::printf("idle flood gone: RSS %ld kB\n", rss2);
  // Most of it: some of what the sanitizers keep beside the heap stays.
  EXPECT_LT(rss2 - rss0, (rss1 - rss0) / 2) << "kB kept after the flood, of " << rss1 - rss0 << " kB grown";
}

// With a two-second time-out, idle connections are closed after it; a
// caller that keeps talking keeps its connection.
TEST_F(DaemonConnections, IdleConnectionsAreClosedAfterTheTimeOut) {
  daemon({"-i", "2"});
  std::vector<int> idle = connect_idle("127.0.0.2", 3);
  ASSERT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
  CLIENT* talking = metarpcopen("peer", 30, &err);
  ASSERT_NE(talking, nullptr) << text(&err);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(still_open(idle), 3) << "closed before the time-out";
  while (Clock::now() - t0 < std::chrono::milliseconds(3500)) {
    ASSERT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(still_open(idle), 0);
  EXPECT_EQ(metarpcopen("peer", 30, &err), talking) << "the talking caller's handle was replaced";
  ASSERT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
}

}  // namespace
