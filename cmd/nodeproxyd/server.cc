// The daemon's service loop: accepts connections on its endpoints, reads
// their requests a piece at a time and answers each one as soon as it is
// complete. Nothing in the loop blocks on a client.
//
// Connections are bounded in total and per source address. Connections from
// reserved ports (root on some host, which is what every member's privileged
// call is) are counted apart from the others, so that unprivileged users can
// never crowd members out. When a bound is reached the oldest connection of
// that kind that is not being served gives way to the new one; a connection
// whose request is being served is never closed for a newcomer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "connection.h"
#include "nodeproxyd.h"

namespace nodeproxyd {
namespace {

// New connections taken from one endpoint per turn of the loop.
constexpr int kAcceptsPerTurn = 64;
// Connection bounds: in total; from unprivileged ports in total and per
// address; from reserved ports per address.
constexpr size_t kMaxConnections = 512;
constexpr size_t kMaxUnprivileged = 384;
constexpr size_t kMaxUnprivilegedPerAddress = 16;
constexpr size_t kMaxReservedPerAddress = 64;
// Bytes of unfinished requests held for all connections together.
constexpr size_t kMaxBufferedInput = 64u << 20;
// A bound that keeps being hit is logged at most this often.
constexpr auto kLimitLogInterval = std::chrono::seconds(10);

// The caller's address without its port, IPv4-mapped addresses unwrapped.
std::string address_key(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return std::string(reinterpret_cast<const char*>(&sin.sin_addr), sizeof sin.sin_addr);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const auto* a = reinterpret_cast<const char*>(&sin6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return std::string(a + 12, 4);
    return std::string(a, sizeof sin6.sin6_addr);
  }
  return {};
}

std::string address_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
}

// Enough descriptors for every connection the bounds allow, and the pipes of
// the commands running.
void raise_descriptor_limit() {
  rlimit rl{};
  const rlim_t want = kMaxConnections + 128;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want ? want : rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

struct Listener {
  Endpoint ep;
  Clock::time_point paused_until{};
};

class Server {
 public:
  explicit Server(std::vector<Endpoint> endpoints) {
    raise_descriptor_limit();
    for (auto& ep : endpoints) {
      fcntl(ep.fd, F_SETFL, fcntl(ep.fd, F_GETFL) | O_NONBLOCK);
      if (ep.listening) {
        listeners_.push_back({ep});
      } else {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        getpeername(ep.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        add(ep.fd, peer, len, ep.netid);
      }
    }
  }

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (;;) {
      auto now = Clock::now();
      fds.clear();
      polled.clear();
      for (auto& l : listeners_)
        fds.push_back({l.ep.fd, static_cast<short>(now >= l.paused_until ? POLLIN : 0), 0});
      auto next = now + std::chrono::seconds(1);
      for (auto& c : conns_) {
        if (c->serving) continue;
        short events = c->wants_output() ? POLLOUT : POLLIN;
        fds.push_back({c->fd, events, 0});
        polled.push_back(c.get());
        if (c->deadline < next) next = c->deadline;
      }
      next = std::min(next, command_fds(fds));
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
      int n = poll(fds.data(), fds.size(), ms < 1 ? 1 : ms);
      if (n < 0 && errno != EINTR) log_error(nullptr, errno, "poll");
      now = Clock::now();
      size_t i = 0;
      for (auto& l : listeners_) {
        if (fds[i++].revents & POLLIN) accept_on(l, now);
      }
      for (Connection* c : polled) {
        short rev = fds[i++].revents;
        if (c->closed()) continue;  // gave way to a newcomer this turn
        if (rev) serve(*c, rev, now);
        if (!c->closed() && !c->serving && now >= c->deadline) c->close_now();
      }
      commands_progress(fds, now);
      reap();
    }
  }

 private:
  void add(int fd, const sockaddr_storage& peer, socklen_t len, const char* netid) {
    auto c = std::make_unique<Connection>(fd, peer, len, netid);
    c->deadline = Clock::now() + idle_timeout();
    conns_.push_back(std::move(c));
  }

  void accept_on(Listener& l, Clock::time_point now) {
    for (int k = 0; k < kAcceptsPerTurn; ++k) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(l.ep.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the pending connection would keep the
        // endpoint readable, so it is left alone for a moment.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          l.paused_until = now + std::chrono::milliseconds(200);
        return;
      }
      if (admit(peer)) add(fd, peer, len, l.ep.netid);
      else close(fd);
    }
  }

  static bool reserved(const Connection& c) { return c.reserved_port(); }
  static bool evictable(const Connection& c) { return !c.closed() && !c.serving; }

  // Makes room for a connection from peer within the bounds, closing the
  // oldest connection that may give way where needed; false when there is
  // none and the newcomer is refused.
  bool admit(const sockaddr_storage& peer) {
    const bool priv = is_reserved_port(peer);
    const std::string key = address_key(peer);
    auto same_kind = [&](const Connection& c) { return !c.closed() && reserved(c) == priv; };
    auto same_address = [&](const Connection& c) { return same_kind(c) && address_key(c.peer) == key; };
    size_t per_address = 0, of_kind = 0, total = 0;
    for (auto& c : conns_) {
      if (c->closed()) continue;
      ++total;
      if (same_kind(*c)) ++of_kind;
      if (same_address(*c)) ++per_address;
    }
    if (per_address >= (priv ? kMaxReservedPerAddress : kMaxUnprivilegedPerAddress)) {
      if (!give_way(same_address, "from one address", peer)) return false;
      --of_kind, --total;
    }
    if (!priv && of_kind >= kMaxUnprivileged) {
      if (!give_way(same_kind, "from unprivileged ports", peer)) return false;
      --total;
    }
    if (total >= kMaxConnections) {
      auto unprivileged = [](const Connection& c) { return !c.closed() && !reserved(c); };
      if (!give_way(unprivileged, "in total", peer) && !give_way(same_kind, "in total", peer)) return false;
    }
    return true;
  }

  // Closes the oldest connection that matches and may give way.
  template <typename Match>
  bool give_way(const Match& match, const char* bound, const sockaddr_storage& peer) {
    note_limit(bound, peer);
    for (auto& c : conns_) {
      if (match(*c) && evictable(*c)) {
        c->close_now();
        return true;
      }
    }
    return false;
  }

  void note_limit(const char* bound, const sockaddr_storage& peer) {
    auto now = Clock::now();
    if (now < next_limit_log_) return;
    next_limit_log_ = now + kLimitLogInterval;
    syslog(LOG_NOTICE, "connection limit %s reached (newest from %s): oldest idle connection closed", bound,
           address_text(peer).c_str());
  }

  // Keeps the unfinished requests of all connections within their bound:
  // the largest one from an unprivileged port goes first.
  bool within_input_budget(Connection& reader) {
    for (;;) {
      size_t total = 0;
      Connection* largest = nullptr;
      for (auto& c : conns_) {
        if (c->closed() || c->serving) continue;
        total += c->buffered();
        if (!reserved(*c) && (!largest || c->buffered() > largest->buffered())) largest = c.get();
      }
      if (total <= kMaxBufferedInput) return !reader.closed();
      note_limit("for unfinished requests", reader.peer);
      (largest ? largest : &reader)->close_now();
    }
  }

  void serve(Connection& c, short rev, Clock::time_point now) {
    if (c.wants_output()) {
      if (!(rev & (POLLOUT | POLLHUP | POLLERR))) return;
      if (!c.flush()) return c.close_now();
      c.deadline = now + idle_timeout();
      if (c.wants_output()) return;
    }
    if (!(rev & (POLLIN | POLLHUP | POLLERR)) || c.wants_output()) return;
    switch (c.read_some()) {
      case Connection::Read::kClosed: return c.close_now();
      case Connection::Read::kMore: within_input_budget(c); return;
      case Connection::Read::kRecord: break;
    }
    if (!c.dispatch_record()) return c.close_now();
    if (c.serving) return;
    if (!c.flush()) return c.close_now();
    c.deadline = Clock::now() + idle_timeout();
  }

  // Drops closed connections, except one a running command is still to
  // answer; gives memory back once a crowd has gone.
  void reap() {
    size_t before = conns_.size();
    std::erase_if(conns_, [](const std::unique_ptr<Connection>& c) { return c->closed() && !c->serving; });
    if (conns_.size() < before) {
      freed_ += before - conns_.size();
      if (freed_ >= 64) {
        malloc_trim(0);
        freed_ = 0;
      }
    }
  }

  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Connection>> conns_;
  size_t freed_ = 0;
  Clock::time_point next_limit_log_{};
};

}  // namespace

void serve(std::vector<Endpoint> endpoints) {
  Server s(std::move(endpoints));
  s.run();
}

}  // namespace nodeproxyd
