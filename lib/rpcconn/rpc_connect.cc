// The library's own creation calls bound the binder query but connect to the
// service with a blocking connect, which waits for the kernel's SYN retries
// (minutes) on a host that drops packets. Here every step shares one
// deadline: name lookup, the binder's connect and call, the service connect.
#include "rpc_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <rpc/rpcb_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kBinderPort = 111;
// Used when the caller gives no time-out, as the library does.
constexpr timeval kDefaultTimeout{25, 0};

Clock::time_point deadline_of(const timeval* tv) {
  const timeval& t = tv ? *tv : kDefaultTimeout;
  return Clock::now() + std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

// Milliseconds left, at least 1 so that a last wait still polls once; 0 when past.
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 * 3600 ? 1000 * 3600 : static_cast<int>(left);
}

void fail(clnt_stat stat, int err = 0) {
  rpc_createerr.cf_stat = stat;
  rpc_createerr.cf_error.re_status = stat;
  rpc_createerr.cf_error.re_errno = err;
}

void fail_errno(int err) { fail(RPC_SYSTEMERROR, err); }

// Waits for a non-blocking connect; returns 0 or -1 with rpc_createerr set.
int finish_connect(int fd, Clock::time_point deadline) {
  for (;;) {
    int ms = millis_left(deadline);
    if (ms == 0) {
      fail(RPC_TIMEDOUT);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail_errno(errno);
      return -1;
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      fail_errno(err);
      return -1;
    }
    return 0;
  }
}

// Whether this thread's last creation failed for want of a reserved port.
thread_local bool out_of_reserved = false;

// The reserved ports handed out, as the RPC library does: below them lie
// the well-known services.
constexpr int kFirstReserved = 600;
constexpr int kLastReserved = 1023;
constexpr int kReservedPorts = kLastReserved - kFirstReserved + 1;
// Where the next search starts: one past the port last taken, so that a
// process walks the whole range before it comes back to a port.
std::atomic<int> next_reserved{0};

int first_search_port() {
  int at = next_reserved.load(std::memory_order_relaxed);
  if (at != 0) return at;
  // Processes start at different places, so that short-lived ones do not
  // all try the same ports first.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(ts.tv_nsec);
  return kFirstReserved + static_cast<int>(mix % kReservedPorts);
}

// Binds fd to a free reserved port: 0, or -1 with errno (EADDRINUSE when
// every reserved port is taken). The search only skips ports bound by live
// sockets: the handles made here leave none in TIME_WAIT (see below).
int bind_reserved(int fd) {
  int start = first_search_port();
  for (int i = 0; i < kReservedPorts; ++i) {
    int port = kFirstReserved + (start - kFirstReserved + i) % kReservedPorts;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) {
      next_reserved.store(kFirstReserved + (port - kFirstReserved + 1) % kReservedPorts, std::memory_order_relaxed);
      return 0;
    }
    if (errno != EADDRINUSE) return -1;
  }
  errno = EADDRINUSE;
  return -1;
}

// A blocking socket connected to to, or -1 with rpc_createerr set.
int connect_by(const sockaddr_in& to, bool reserved_port, Clock::time_point deadline) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail_errno(errno);
    return -1;
  }
  // Services that trust root callers check for a privileged source port.
  // Without one the call would only be refused there, so running out of
  // them is this side's error, never a quiet fall-back to any port.
  if (reserved_port && geteuid() == 0) {
    if (bind_reserved(fd) != 0) {
      out_of_reserved = errno == EADDRINUSE;
      fail_errno(errno);
      close(fd);
      return -1;
    }
    // Closing sends a reset instead of lingering in TIME_WAIT, which would
    // hold the port for a minute: a burst of short-lived callers would use
    // up the few hundred reserved ports. A handle is only closed once its
    // replies are in, or when what is in flight no longer matters.
    linger lg{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      fail_errno(errno);
      close(fd);
      return -1;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    fail_errno(errno);
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      fail_errno(errno);
      close(fd);
      return -1;
    }
    if (finish_connect(fd, deadline) != 0) {
      close(fd);
      return -1;
    }
  }
  // The handle's record stream expects blocking reads and writes.
  if (fcntl(fd, F_SETFL, flags) != 0) {
    fail_errno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// A handle on a connected socket that it closes when destroyed.
CLIENT* handle_on(int fd, const sockaddr_in& to, rpcprog_t prog, rpcvers_t vers) {
  sockaddr_in addr = to;
  netbuf nb{sizeof addr, sizeof addr, &addr};
  CLIENT* cl = clnt_vc_create(fd, &nb, prog, vers, 0, 0);
  if (cl == nullptr) {
    close(fd);
    return nullptr;
  }
  clnt_control(cl, CLSET_FD_CLOSE, nullptr);
  return cl;
}

CLIENT* create_at(const sockaddr_in& to, rpcprog_t prog, rpcvers_t vers, bool reserved_port,
                  Clock::time_point deadline) {
  int fd = connect_by(to, reserved_port, deadline);
  return fd < 0 ? nullptr : handle_on(fd, to, prog, vers);
}

// The port of an inet universal address "h1.h2.h3.h4.p1.p2", or 0.
uint16_t port_of_uaddr(const char* uaddr) {
  std::string s(uaddr);
  auto lo_dot = s.rfind('.');
  if (lo_dot == std::string::npos || lo_dot == 0) return 0;
  auto hi_dot = s.rfind('.', lo_dot - 1);
  if (hi_dot == std::string::npos) return 0;
  auto byte = [](const std::string& t) -> int {
    if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos) return -1;
    int v = std::atoi(t.c_str());
    return v <= 255 ? v : -1;
  };
  int hi = byte(s.substr(hi_dot + 1, lo_dot - hi_dot - 1));
  int lo = byte(s.substr(lo_dot + 1));
  if (hi < 0 || lo < 0) return 0;
  return static_cast<uint16_t>(hi * 256 + lo);
}

// Asks the binder at host for the service's TCP port; 0 with rpc_createerr set on failure.
uint16_t binder_port(sockaddr_in host, rpcprog_t prog, rpcvers_t vers, Clock::time_point deadline) {
  host.sin_port = htons(kBinderPort);
  CLIENT* cl = create_at(host, RPCBPROG, RPCBVERS, false, deadline);
  if (cl == nullptr) return 0;
  char netid[] = "tcp";
  char empty[] = "";
  rpcb query{prog, vers, netid, empty, empty};
  char* uaddr = nullptr;
  int ms = millis_left(deadline);
  timeval left{ms / 1000, (ms % 1000) * 1000};
  if (ms == 0) left = {0, 1000};
  clnt_stat st = clnt_call(cl, RPCBPROC_GETADDR, reinterpret_cast<xdrproc_t>(xdr_rpcb), reinterpret_cast<char*>(&query),
                           reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&uaddr), left);
  uint16_t port = 0;
  if (st == RPC_SUCCESS) {
    // An empty address is the binder's answer for a service it does not know.
    port = uaddr != nullptr ? port_of_uaddr(uaddr) : 0;
    if (port == 0) fail(RPC_PROGNOTREGISTERED);
  } else if (st == RPC_TIMEDOUT) {
    fail(RPC_TIMEDOUT);
  } else {
    rpc_createerr.cf_stat = RPC_RPCBFAILURE;
    clnt_geterr(cl, &rpc_createerr.cf_error);
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&uaddr));
  clnt_destroy(cl);
  return port;
}

bool resolve(const char* host, sockaddr_in& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host == nullptr || getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  std::memcpy(&out, res->ai_addr, sizeof out);
  freeaddrinfo(res);
  return true;
}

}  // namespace

extern "C" {

CLIENT* rpcconn_create(const char* host, rpcprog_t prog, rpcvers_t vers, const timeval* timeout) {
  out_of_reserved = false;
  auto deadline = deadline_of(timeout);
  sockaddr_in to{};
  if (!resolve(host, to)) {
    fail(RPC_UNKNOWNHOST);
    return nullptr;
  }
  uint16_t port = binder_port(to, prog, vers, deadline);
  if (port == 0) return nullptr;
  to.sin_port = htons(port);
  return create_at(to, prog, vers, true, deadline);
}

CLIENT* rpcconn_create_addr(const sockaddr_in* addr, rpcprog_t prog, rpcvers_t vers, const timeval* timeout) {
  if (addr == nullptr || addr->sin_family != AF_INET) {
    fail(RPC_UNKNOWNADDR);
    return nullptr;
  }
  out_of_reserved = false;
  return create_at(*addr, prog, vers, true, deadline_of(timeout));
}

int rpcconn_out_of_reserved_ports(void) { return out_of_reserved ? 1 : 0; }

}  // extern "C"
