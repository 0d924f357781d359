// The daemon's service loop: accepts connections on its endpoints, reads
// their requests a piece at a time and answers each one as soon as it is
// complete. Nothing in the loop blocks on a client.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "connection.h"
#include "nodeproxyd.h"

namespace nodeproxyd {
namespace {

// A client that neither completes a request nor takes its reply for this
// long is cut off.
constexpr auto kIdleTimeout = std::chrono::seconds(20);
// New connections taken from one endpoint per turn of the loop.
constexpr int kAcceptsPerTurn = 64;

struct Listener {
  Endpoint ep;
  Clock::time_point paused_until{};
};

class Server {
 public:
  explicit Server(std::vector<Endpoint> endpoints) {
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
        short events = c->wants_output() ? POLLOUT : POLLIN;
        fds.push_back({c->fd, events, 0});
        polled.push_back(c.get());
        if (c->deadline < next) next = c->deadline;
      }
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
        if (rev) serve(*c, rev, now);
        if (!c->closed() && now >= c->deadline) c->close_now();
      }
      reap();
    }
  }

 private:
  void add(int fd, const sockaddr_storage& peer, socklen_t len, const char* netid) {
    auto c = std::make_unique<Connection>(fd, peer, len, netid);
    c->deadline = Clock::now() + kIdleTimeout;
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
      add(fd, peer, len, l.ep.netid);
    }
  }

  void serve(Connection& c, short rev, Clock::time_point now) {
    if (c.wants_output()) {
      if (!(rev & (POLLOUT | POLLHUP | POLLERR))) return;
      if (!c.flush()) return c.close_now();
      c.deadline = now + kIdleTimeout;
      if (c.wants_output()) return;
    }
    if (!(rev & (POLLIN | POLLHUP | POLLERR)) || c.wants_output()) return;
    switch (c.read_some()) {
      case Connection::Read::kClosed: return c.close_now();
      case Connection::Read::kMore: return;
      case Connection::Read::kRecord: break;
    }
    c.deadline = Clock::time_point::max();
    if (!c.dispatch_record()) return c.close_now();
    if (!c.flush()) return c.close_now();
    c.deadline = Clock::now() + kIdleTimeout;
  }

  // Drops closed connections; gives memory back once a crowd has gone.
  void reap() {
    size_t before = conns_.size();
    std::erase_if(conns_, [](const std::unique_ptr<Connection>& c) { return c->closed(); });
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
};

}  // namespace

void serve(std::vector<Endpoint> endpoints) {
  Server s(std::move(endpoints));
  s.run();
}

}  // namespace nodeproxyd
