// Creating client handles with one bounded time-out, against a binder and a
// small service in the test's own network namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <pwd.h>
#include <rpc/rpc.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rpc_connect.h"

namespace {

constexpr rpcprog_t kProg = 0x20000777;
constexpr rpcvers_t kVers = 1;
constexpr rpcproc_t kWhoAmI = 1;
// Routed into the loopback device, which drops what it receives for an
// address that is not local: a host that never answers a SYN.
constexpr const char* kSilentNet = "192.0.2.0";
constexpr const char* kSilentHost = "192.0.2.1";

// What the service saw of its caller.
struct Caller {
  u_int flavor = 0;
  u_int uid = 0;
  u_int port = 0;
};

bool_t xdr_nothing(XDR*, void*) { return TRUE; }

bool_t xdr_caller(XDR* x, Caller* c) { return xdr_u_int(x, &c->flavor) && xdr_u_int(x, &c->uid) && xdr_u_int(x, &c->port); }

void dispatch(svc_req* rq, SVCXPRT* xprt) {
  if (rq->rq_proc == NULLPROC) {
    svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr);
    return;
  }
  if (rq->rq_proc != kWhoAmI) {
    svcerr_noproc(xprt);
    return;
  }
  Caller c;
  c.flavor = static_cast<u_int>(rq->rq_cred.oa_flavor);
  if (rq->rq_cred.oa_flavor == AUTH_SYS) c.uid = reinterpret_cast<authsys_parms*>(rq->rq_clntcred)->aup_uid;
  const netbuf* from = svc_getrpccaller(xprt);
  if (from && from->len >= sizeof(sockaddr_in)) c.port = ntohs(static_cast<sockaddr_in*>(from->buf)->sin_port);
  svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_caller), reinterpret_cast<char*>(&c));
}

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  return ok;
}

sockaddr_in inet(const char* a, uint16_t port = 0) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, a, &sin.sin_addr);
  return sin;
}

// Sends the silent network into the loopback device.
bool route_silent_net() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  rtentry rt{};
  sockaddr_in dst = inet(kSilentNet), mask = inet("255.255.255.0");
  std::memcpy(&rt.rt_dst, &dst, sizeof dst);
  std::memcpy(&rt.rt_genmask, &mask, sizeof mask);
  char dev[] = "lo";
  rt.rt_dev = dev;
  rt.rt_flags = RTF_UP;
  bool ok = s >= 0 && ioctl(s, SIOCADDRT, &rt) == 0;
  if (s >= 0) close(s);
  return ok;
}

bool port_open(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = inet("127.0.0.1", port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(s);
  return ok;
}

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

class RpcConnect : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(loopback_up());
  }
  void TearDown() override {
    end(service_);
    end(rpcbind_);
  }

  void start_rpcbind() {
    mkdir("/run/rpcbind", 0755);
    if (passwd* pw = getpwnam("_rpc")) {
      ASSERT_EQ(chown("/run/rpcbind", pw->pw_uid, pw->pw_gid), 0) << std::strerror(errno);
    }
    rpcbind_ = fork();
    ASSERT_GE(rpcbind_, 0);
    if (rpcbind_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl("/usr/sbin/rpcbind", "/usr/sbin/rpcbind", "-f", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && !port_open(111); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(port_open(111)) << "rpcbind does not answer";
  }

  // A service of kProg registered with the binder, in a child process.
  void start_service() {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    service_ = fork();
    ASSERT_GE(service_, 0);
    if (service_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in any = inet("0.0.0.0");
      if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 16) != 0) _exit(1);
      SVCXPRT* xprt = svc_vc_create(fd, 0, 0);
      netconfig* nc = getnetconfigent("tcp");
      if (!xprt || !nc || !svc_reg(xprt, kProg, kVers, dispatch, nc)) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      svc_run();
      _exit(1);
    }
    close(ready[1]);
    char c;
    ssize_t n = read(ready[0], &c, 1);
    close(ready[0]);
    ASSERT_EQ(n, 1) << "the service did not register";
  }

  pid_t rpcbind_ = 0;
  pid_t service_ = 0;
};

const timeval kShort{1, 0};

TEST_F(RpcConnect, CallsThroughTheHandleWithReservedPortAndCallerCredentials) {
  start_rpcbind();
  start_service();
  CLIENT* cl = rpcconn_create("localhost", kProg, kVers, &kShort);
  ASSERT_NE(cl, nullptr) << clnt_spcreateerror("create");
  auth_destroy(cl->cl_auth);
  cl->cl_auth = authunix_create_default();
  Caller seen;
  timeval tv{5, 0};
  ASSERT_EQ(clnt_call(cl, kWhoAmI, reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr,
                      reinterpret_cast<xdrproc_t>(xdr_caller), reinterpret_cast<char*>(&seen), tv),
            RPC_SUCCESS);
  EXPECT_EQ(seen.flavor, static_cast<u_int>(AUTH_SYS));
  EXPECT_EQ(seen.uid, 0u);
  EXPECT_GT(seen.port, 0u);
  EXPECT_LT(seen.port, 1024u) << "root's handle must come from a reserved port";
  // The handle owns its socket.
  int fd = -1;
  ASSERT_TRUE(clnt_control(cl, CLGET_FD, reinterpret_cast<char*>(&fd)));
  auth_destroy(cl->cl_auth);
  clnt_destroy(cl);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(RpcConnect, HandleToAKnownAddressSkipsTheBinder) {
  start_rpcbind();
  start_service();
  CLIENT* probe = rpcconn_create("127.0.0.1", kProg, kVers, &kShort);
  ASSERT_NE(probe, nullptr) << clnt_spcreateerror("create");
  // The handle lends its own copy of the address.
  netbuf nb{};
  ASSERT_TRUE(clnt_control(probe, CLGET_SVC_ADDR, reinterpret_cast<char*>(&nb)));
  sockaddr_in at{};
  ASSERT_EQ(nb.len, sizeof at);
  std::memcpy(&at, nb.buf, sizeof at);
  clnt_destroy(probe);
  end(rpcbind_);  // the service stays
  CLIENT* cl = rpcconn_create_addr(&at, kProg, kVers, &kShort);
  ASSERT_NE(cl, nullptr) << clnt_spcreateerror("create");
  timeval tv{5, 0};
  EXPECT_EQ(clnt_call(cl, NULLPROC, reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr,
                      reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr, tv),
            RPC_SUCCESS);
  clnt_destroy(cl);
}

// Each failure sets the creation error its caller tests for, within the
// time-out, and leaves no descriptor behind.
TEST_F(RpcConnect, FailuresReportTheirCause) {
  ASSERT_TRUE(route_silent_net()) << std::strerror(errno);
  // Bound but not listening: connects to it are refused.
  int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in closed_at = inet("127.0.0.1");
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&closed_at), sizeof closed_at), 0);
  socklen_t len = sizeof closed_at;
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&closed_at), &len), 0);
  sockaddr_in silent_at = inet(kSilentHost, 2049);

  struct Case {
    const char* what;
    std::function<void(RpcConnect*)> setup;
    std::function<CLIENT*()> create;
    clnt_stat stat;
    int err;
  };
  auto by_name = [](const char* host) {
    return [host] { return rpcconn_create(host, kProg, kVers, &kShort); };
  };
  const Case cases[] = {
      {"unknown host", nullptr, by_name("no-such-host.invalid"), RPC_UNKNOWNHOST, 0},
      {"no binder", nullptr, by_name("127.0.0.1"), RPC_SYSTEMERROR, ECONNREFUSED},
      {"binder on a silent host", nullptr, by_name(kSilentHost), RPC_TIMEDOUT, 0},
      {"service on a silent host", nullptr,
       [&] { return rpcconn_create_addr(&silent_at, kProg, kVers, &kShort); }, RPC_TIMEDOUT, 0},
      {"service refuses", nullptr, [&] { return rpcconn_create_addr(&closed_at, kProg, kVers, &kShort); },
       RPC_SYSTEMERROR, ECONNREFUSED},
      {"program not registered", [](RpcConnect* t) { t->start_rpcbind(); }, by_name("localhost"),
       RPC_PROGNOTREGISTERED, 0},
      {"registered service refuses",
       [&](RpcConnect*) {
         netconfig* nc = getnetconfigent("tcp");
         netbuf nb{sizeof closed_at, sizeof closed_at, &closed_at};
         ASSERT_TRUE(nc && rpcb_set(kProg, kVers, nc, &nb));
         freenetconfigent(nc);
       },
       by_name("localhost"), RPC_SYSTEMERROR, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) c.setup(this);
    if (HasFatalFailure()) return;
    int fds = open_fds();
    rpc_createerr.cf_stat = RPC_SUCCESS;
    rpc_createerr.cf_error.re_errno = 0;
    CLIENT* cl = c.create();
    EXPECT_EQ(cl, nullptr);
    if (cl) clnt_destroy(cl);
    EXPECT_EQ(rpc_createerr.cf_stat, c.stat) << clnt_spcreateerror("create");
    if (c.err) {
      EXPECT_EQ(rpc_createerr.cf_error.re_errno, c.err);
    }
    EXPECT_EQ(open_fds(), fds);
  }
  close(closed);
}

// The caller's port as the service saw it, through a new handle that is
// destroyed again; 0 when no handle could be made or the call failed.
u_int port_of_new_handle() {
  CLIENT* cl = rpcconn_create("localhost", kProg, kVers, &kShort);
  if (!cl) return 0;
  Caller seen;
  timeval tv{5, 0};
  clnt_stat st = clnt_call(cl, kWhoAmI, reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr,
                           reinterpret_cast<xdrproc_t>(xdr_caller), reinterpret_cast<char*>(&seen), tv);
  clnt_destroy(cl);
  return st == RPC_SUCCESS ? seen.port : 0;
}

constexpr u_int kFirstReserved = 600, kLastReserved = 1023;

// Short-lived handles, far more than there are reserved ports within a
// minute: each comes from a reserved port, the next one after the port of
// the one before, and none leaves its port in TIME_WAIT to run out of.
TEST_F(RpcConnect, ManyShortLivedHandlesEachTakeTheNextReservedPort) {
  start_rpcbind();
  start_service();
  const u_int range = kLastReserved - kFirstReserved + 1;
  u_int last = port_of_new_handle();
  ASSERT_GE(last, kFirstReserved);
  ASSERT_LE(last, kLastReserved);
  for (u_int i = 0; i < 2 * range + 100; ++i) {
    u_int port = port_of_new_handle();
    u_int want = last == kLastReserved ? kFirstReserved : last + 1;
    ASSERT_EQ(port, want) << "handle " << i << ": " << clnt_spcreateerror("create");
    last = port;
  }
}

// With every reserved port taken the handle is refused with a cause of its
// own, not made from an ordinary port the service would refuse; the first
// port that comes free is taken.
TEST_F(RpcConnect, RunningOutOfReservedPortsIsAnErrorOfItsOwn) {
  start_rpcbind();
  start_service();
  std::vector<int> held;
  for (u_int port = kFirstReserved; port <= kLastReserved; ++port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = inet("0.0.0.0", static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      held.push_back(s);
    } else {
      close(s);  // the binder's or the service's own
    }
  }
  ASSERT_GT(held.size(), 400u);
  int fds = open_fds();
  rpc_createerr.cf_stat = RPC_SUCCESS;
  CLIENT* cl = rpcconn_create("localhost", kProg, kVers, &kShort);
  EXPECT_EQ(cl, nullptr);
  if (cl) clnt_destroy(cl);
  EXPECT_EQ(rpc_createerr.cf_stat, RPC_SYSTEMERROR);
  EXPECT_EQ(rpc_createerr.cf_error.re_errno, EADDRINUSE);
  EXPECT_EQ(rpcconn_out_of_reserved_ports(), 1);
  EXPECT_EQ(open_fds(), fds);

  sockaddr_in freed{};
  socklen_t len = sizeof freed;
  ASSERT_EQ(getsockname(held[held.size() / 2], reinterpret_cast<sockaddr*>(&freed), &len), 0);
  close(held[held.size() / 2]);
  held.erase(held.begin() + static_cast<long>(held.size() / 2));
  EXPECT_EQ(port_of_new_handle(), ntohs(freed.sin_port));
  EXPECT_EQ(rpcconn_out_of_reserved_ports(), 0);
  for (int s : held) close(s);
}

}  // namespace
