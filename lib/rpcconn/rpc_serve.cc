// The sibling daemons' service loop (rpc_serve.h): the RPC library's own connection handling
// (whole records read without blocking, then dispatched), with the
// connections kept within bounds.
//
// The library accepts every connection it is offered and keeps it until
// the peer hangs up, some 100 KB each, so idle connections alone could take
// the daemon's memory. Here the loop polls the listener and the
// connections itself and lets the library accept and serve one readable
// descriptor at a time; after each turn it compares the connections the
// library holds with its own table (conn_limits.h). A connection beyond the
// bounds, or idle past the time-out, is shut down; the library then reads
// its end and frees it on the next turn.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "rpc_serve.h"

namespace rpcconn {

namespace {

// Buffer sizes of a connection: the library's own. Smaller ones would save
// memory, but the library's reader spins on a partial request longer than
// its first buffer, so they would lower the size of a request that stalls
// the daemon (64 KiB with these).
constexpr u_int kBufferSize = 0;
// Longest sleep of the loop when no connection is about to expire.
constexpr int kMaxWaitMillis = 1000;

// The descriptors the RPC library serves now.
std::set<int> library_fds() {
  std::set<int> fds;
  for (int i = 0; i < svc_max_pollfd; ++i)
    if (svc_pollfd[i].fd >= 0) fds.insert(svc_pollfd[i].fd);
  return fds;
}

int wait_millis(Clock::time_point next) {
  if (next == Clock::time_point::max()) return kMaxWaitMillis;
  if (next <= Clock::now()) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, kMaxWaitMillis));
}

class Loop {
 public:
  Loop(const char *name, int listener, const ConnLimits &limits, Tick tick)
      : name_(name), listener_(listener), table_(limits), tick_(std::move(tick)) {}

  int run() {
    Clock::time_point next_tick = Clock::now();
    for (;;) {
      if (tick_ && Clock::now() >= next_tick) next_tick = Clock::now() + tick_();
      Clock::time_point wake = std::min(table_.next_expiry(), tick_ ? next_tick : Clock::time_point::max());
      std::vector<pollfd> fds = watched();
      int n = poll(fds.data(), fds.size(), wait_millis(wake));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        syslog(LOG_ERR, "%s: poll: %s", name_, std::strerror(errno));
        return 1;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        svc_getreq_common(fds[i].fd);
        table_.touch(fds[i].fd, Clock::now());
      }
      drop_gone(library_fds());
      if (fds[0].revents != 0) accept_one();
      for (int fd : table_.expire(Clock::now())) close_conn(fd);
    }
  }

 private:
  std::vector<pollfd> watched() const {
    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    for (int fd : served_) fds.push_back({fd, POLLIN, 0});
    return fds;
  }

  // Forgets the connections the library has closed.
  void drop_gone(const std::set<int> &held) {
    for (auto it = served_.begin(); it != served_.end();) {
      if (held.count(*it) != 0) {
        ++it;
        continue;
      }
      table_.forget(*it);
      closing_.erase(*it);
      it = served_.erase(it);
      ++freed_;
    }
    // A crowd of connections gone: their buffers go back to the system.
    if (freed_ >= 64) {
      malloc_trim(0);
      freed_ = 0;
    }
  }

  // The library accepts the connection; the table then decides whether it,
  // or one it displaces, is closed.
  void accept_one() {
    svc_getreq_common(listener_);
    for (int fd : library_fds()) {
      if (fd == listener_ || served_.count(fd) != 0) continue;
      served_.insert(fd);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        close_conn(fd);
        continue;
      }
      for (int victim : table_.admit(fd, peer, Clock::now())) close_conn(victim);
    }
  }

  // The peer sees the connection end; the library frees it when it reads
  // that end, on the next turn.
  void close_conn(int fd) {
    if (!closing_.insert(fd).second) return;
    (void)shutdown(fd, SHUT_RDWR);
  }

  const char *name_;
  int listener_;
  ConnTable table_;
  Tick tick_;
  std::set<int> served_;   // every connection the library holds
  std::set<int> closing_;  // shut down, not yet freed
  size_t freed_ = 0;       // connections freed since memory was last given back
};

}  // namespace

int limits_option(int c, const char *arg, ConnLimits &limits) {
  if (c != 'c' && c != 'a' && c != 'i') return 0;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(arg, &end, 10);
  if (errno != 0 || end == arg || *end != '\0' || v < 1 || v > 65536) return -1;
  if (c == 'c') limits.total = static_cast<int>(v);
  if (c == 'a') limits.per_address = static_cast<int>(v);
  if (c == 'i') limits.idle = std::chrono::seconds(v);
  return 1;
}

int serve(const char *name, rpcprog_t prog, rpcvers_t vers, Dispatch dispatch, const ConnLimits &limits, Tick tick) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || listen(fd, SOMAXCONN) != 0) {
    syslog(LOG_ERR, "%s: cannot listen: %s", name, std::strerror(errno));
    std::fprintf(stderr, "%s: cannot listen: %s\n", name, std::strerror(errno));
    return 1;
  }
  SVCXPRT *xprt = svc_vc_create(fd, kBufferSize, kBufferSize);
  netconfig *nconf = getnetconfigent("tcp");
  bool registered = xprt != nullptr && nconf != nullptr && svc_reg(xprt, prog, vers, dispatch, nconf);
  if (nconf != nullptr) freenetconfigent(nconf);
  if (!registered) {
    syslog(LOG_ERR, "%s: unable to register (%lu, %lu, tcp)", name, static_cast<unsigned long>(prog),
           static_cast<unsigned long>(vers));
    std::fprintf(stderr, "%s: unable to register (%lu, %lu, tcp)\n", name, static_cast<unsigned long>(prog),
                 static_cast<unsigned long>(vers));
    return 1;
  }
  return Loop(name, fd, limits, std::move(tick)).run();
}

}  // namespace rpcconn
