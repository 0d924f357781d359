// A set daemon call waiting on a daemon that never answers (a listener on
// loopback, registered as the set daemon, that takes the request and says
// nothing): SIGINT or SIGTERM ends the wait at once, with the RPC error
// reported and the process frame's exit; in roll-back mode the signal is
// deferred and the call goes on waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "dgd_host.h"
#include "dgd_prot.h"
#include "meta_base.h"
#include "noderoot.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A set daemon that reads requests and never answers, until released.
class StalledDaemon {
 public:
  // The registration is made and dropped by the daemon's own process.
  std::string start() {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
      return "listener";
    if (pipe2(arrived_, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) return "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      if (!pmap_set(MDRPC_PROG, MDRPC_VERS, IPPROTO_TCP, ntohs(sin.sin_port))) _exit(1);
      (void)!write(arrived_[1], "g", 1);
      int conn = accept(lfd, nullptr, nullptr);
      char buf[4096];
      if (conn < 0 || read(conn, buf, sizeof buf) <= 0) _exit(1);
      (void)!write(arrived_[1], "r", 1);
      (void)!read(release_[0], buf, 1);  // until the test lets go
      close(conn);
      (void)pmap_unset(MDRPC_PROG, MDRPC_VERS);
      _exit(0);
    }
    close(lfd);
    close(arrived_[1]);
    close(release_[0]);
    if (pid_ < 0) return "fork";
    return next_byte(5000) == 'g' ? "" : "registration";
  }
  // The request has arrived and sits unanswered.
  bool holding(int timeout_ms) { return next_byte(timeout_ms) == 'r'; }
  // Closes the connection without an answer.
  void hang_up() {
    (void)!write(release_[1], "x", 1);
    mdsim::wait_status(pid_);
    pid_ = 0;
  }
  ~StalledDaemon() {
    if (pid_ > 0) hang_up();
    for (int fd : {arrived_[0], release_[1]})
      if (fd >= 0) close(fd);
  }

 private:
  char next_byte(int timeout_ms) {
    pollfd p = {arrived_[0], POLLIN, 0};
    char c = 0;
    return poll(&p, 1, timeout_ms) == 1 && read(arrived_[0], &c, 1) == 1 ? c : 0;
  }

  pid_t pid_ = 0;
  int arrived_[2] = {-1, -1}, release_[2] = {-1, -1};
};

// A command that asks the stalled daemon for a set, with its output in
// files; in roll-back mode when asked.
pid_t start_client(bool rollback) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/tmp/client.out", "w", stdout) || !freopen("/tmp/client.err", "w", stderr)) _exit(2);
    setenv("MD_LOG", "1", 1);
    char *argv[] = {const_cast<char *>("setcmd"), nullptr};
    md_error_t e = mdnullerror;
    if (md_init(1, argv, 0, 0, 0, &e) != 0) _exit(2);
    if (rollback) md_rb_sig_handling_on();
    md_set_record *sr = nullptr;
    int rc = clnt_getset("peer", "blue", 0, &sr, &e);
    std::printf("rc=%d got=%d which=%d\n", rc, md_got_sig(), md_which_sig());
    std::fflush(stdout);
    if (rollback) md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    md_exit(nullptr, 0);
  }
  return pid;
}

// Waits up to timeout_ms for the child; its status, or -1 while it runs.
int ended_within(pid_t pid, int timeout_ms) {
  int st = 0;
  for (auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ClientSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    mkdir("/etc/lvm", 0755);
  }
  dgdtest::Host host_;
};

TEST_F(ClientSignals, InterruptOrTerminateEndsTheWaitWithTheRpcErrorAndTheNormalExit) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    StalledDaemon daemon_;
    ASSERT_EQ(daemon_.start(), "");
    unlink(METALOGFILE);
    pid_t client = start_client(false);
    ASSERT_TRUE(daemon_.holding(10000)) << "the request did not arrive";
    kill(client, sig);
    int status = ended_within(client, 3000);
    if (status < 0) {
      // Unblock the call so that the child does not outlive the test.
      daemon_.hang_up();
      status = mdsim::wait_status(client);
      FAIL() << "the call went on waiting after the signal (status then " << status << ")";
    }
    EXPECT_EQ(status, 1);
    std::string err = read_file("/tmp/client.err");
    EXPECT_NE(err.find(std::string("setcmd: ") + strsignal(sig) + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("setcmd: peer: dgd get set: ") + clnt_sperrno(RPC_CANTRECV)), std::string::npos)
        << err;
    // The call never returned to its caller, and md_exit wrote its line.
    EXPECT_EQ(read_file("/tmp/client.out"), "");
    EXPECT_NE(read_file(METALOGFILE).find("exiting with 1"), std::string::npos);
  }
}

TEST_F(ClientSignals, InRollbackModeTheSignalWaitsForTheCall) {
  StalledDaemon daemon_;
  ASSERT_EQ(daemon_.start(), "");
  pid_t client = start_client(true);
  ASSERT_TRUE(daemon_.holding(10000)) << "the request did not arrive";
  kill(client, SIGINT);
  EXPECT_EQ(ended_within(client, 1000), -1) << "the signal ended the call in roll-back mode";
  // The daemon hangs up: the call fails on its own, and the deferred signal
  // is delivered when roll-back mode ends.
  daemon_.hang_up();
  EXPECT_EQ(ended_within(client, 5000), 128 + SIGINT);
  EXPECT_EQ(read_file("/tmp/client.out"), "rc=-1 got=1 which=2\n");
  std::string err = read_file("/tmp/client.err");
  EXPECT_NE(err.find("setcmd: Interrupt\n"), std::string::npos) << err;
}

}  // namespace
