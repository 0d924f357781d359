// kxcpgd: the table daemon of the engine-backed cluster framework. It keeps
// the device-service table replicated over the cluster engine's process
// group (table.h) and answers the node's framework library on a Unix socket:
// one request per connection, a bounded frame read within a time limit, and
// a change answered only once it has been applied in agreed order here and
// by most of the cluster's nodes: the engine delivers a message to its
// sender at once, and a sender cut off before the others had it would
// otherwise have acknowledged a change the rest never saw.
//
//   kxcpgd                       run (in the foreground, under a supervisor)
//   kxcpgd --status              print this node's view
//   kxcpgd --wait SECONDS [N]    wait until this node is in a quorate group
//                                (with N nodes online, when given)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include <cluster_framework.h>

#include "engine_client.h"
#include "engine_link.h"
#include "table.h"

namespace wire = kxsim::wire;

namespace {

const char kGroup[] = "kxsim-table";
const char kTableDir[] = "/var/lib/kxcpgd";
const char kTableFile[] = "/var/lib/kxcpgd/table";
constexpr size_t kMaxClients = 64;
// A caller has this long to send its request; a change this long to be
// applied (beyond the library's own limit, so the library gives up first).
constexpr long long kRequestMs = 5000;
constexpr long long kAppliedMs = 20000;

long long now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void note(int prio, const std::string& text) {
  syslog(prio, "%s", text.c_str());
  std::fprintf(stderr, "kxcpgd: %s\n", text.c_str());
}

volatile sig_atomic_t stopping = 0;
void on_term(int) { stopping = 1; }

struct Client {
  int fd = -1;
  std::string in, out;
  long long deadline = 0;
  bool waiting = false;  // for a change to be applied
  uint64_t request = 0;
  bool applied = false;  // here
  size_t confirmed = 0;  // nodes that have applied it, this one included
  bool done = false;     // close once out is sent
};

class Daemon {
 public:
  Daemon(std::vector<kxsim::Node> nodes, const std::string& cluster)
      : link_([this](uint32_t n, uint32_t p, const std::string& b) { delivered(n, p, b); },
              [this](const std::vector<uint32_t>& m) { members(m); }),
        nodes_(std::move(nodes)),
        cluster_(cluster) {}

  int run();

 private:
  void delivered(uint32_t node, uint32_t pid, const std::string& bytes);
  void members(const std::vector<uint32_t>& nodes);
  void answer(const std::vector<kxcpgd::Result>& results);
  void confirmed(const wire::Applied& a);
  Client* waiting_for(uint64_t request);
  void accept_clients();
  void read_client(Client& c);
  void request(Client& c, uint32_t kind, const std::string& payload);
  void reply(Client& c, uint32_t kind, const std::string& payload);
  void write_client(Client& c);
  bool listen_socket();

  kxcpgd::EngineLink link_;
  std::vector<kxsim::Node> nodes_;
  std::string cluster_;
  std::unique_ptr<kxcpgd::Table> table_;
  int listen_fd_ = -1;
  std::list<Client> clients_;
  uint64_t next_request_ = 0;
};

void Daemon::members(const std::vector<uint32_t>& nodes) {
  std::string list;
  for (uint32_t n : nodes) list += (list.empty() ? "" : ",") + std::to_string(n);
  if (auto s = table_->membership(nodes)) {
    note(LOG_INFO, "members " + list + ": sending this node's table (version " + std::to_string(s->version) + ")");
    if (!link_.multicast(wire::frame(wire::kSync, wire::encode_sync(*s))))
      note(LOG_ERR, "cannot send this node's table");
  } else {
    note(LOG_INFO, "members " + list + (table_->quorate() ? "" : " (no quorum)"));
  }
}

void Daemon::delivered(uint32_t node, uint32_t pid, const std::string& bytes) {
  uint32_t kind;
  std::string payload;
  if (!wire::parse_frame(bytes, kind, payload)) {
    note(LOG_WARNING, "damaged message from node " + std::to_string(node) + " ignored");
    return;
  }
  bool was_syncing = table_->syncing();
  if (kind == wire::kSync) {
    wire::Sync s;
    if (wire::decode_sync(payload, s)) answer(table_->sync(node, s));
  } else if (kind == wire::kCast) {
    wire::Cast c;
    if (wire::decode_cast(payload, c)) answer(table_->cast(node, pid, c));
  } else if (kind == wire::kApplied) {
    wire::Applied a;
    if (wire::decode_applied(payload, a)) confirmed(a);
  }
  if (was_syncing && !table_->syncing())
    note(LOG_INFO, "table up to date at version " + std::to_string(table_->version()));
  if (!table_->store_error().empty()) note(LOG_ERR, "cannot store the table: " + table_->store_error());
}

Client* Daemon::waiting_for(uint64_t request) {
  for (auto& c : clients_)
    if (c.waiting && c.request == request) return &c;
  return nullptr;
}

void Daemon::answer(const std::vector<kxcpgd::Result>& results) {
  for (const auto& r : results) {
    bool mine = r.node == link_.self() && r.pid == static_cast<uint32_t>(getpid());
    if (!mine) {
      // Refusals are the same everywhere; only a change applied and stored
      // here is worth telling its origin about.
      if (r.status == KX_OK && !link_.multicast(wire::frame(wire::kApplied, wire::encode_applied({r.node, r.pid, r.request}))))
        note(LOG_ERR, "cannot confirm a change to node " + std::to_string(r.node));
      continue;
    }
    Client* c = waiting_for(r.request);
    if (!c) continue;
    if (r.status != KX_OK) {
      c->waiting = false;
      reply(*c, wire::kResult, wire::encode_result(r.status));
      continue;
    }
    c->applied = true;
    confirmed({r.node, r.pid, r.request});
  }
}

void Daemon::confirmed(const wire::Applied& a) {
  if (a.node != link_.self() || a.pid != static_cast<uint32_t>(getpid())) return;
  Client* c = waiting_for(a.request);
  if (!c) return;
  ++c->confirmed;
  if (c->applied && c->confirmed * 2 > nodes_.size()) {
    c->waiting = false;
    reply(*c, wire::kResult, wire::encode_result(KX_OK));
  }
}

bool Daemon::listen_socket() {
  mkdir(KXCPGD_SOCKET_DIR, 0700);
  if (chmod(KXCPGD_SOCKET_DIR, 0700) != 0) return false;
  unlink(KXCPGD_SOCKET);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, KXCPGD_SOCKET);
  return listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 &&
         listen(listen_fd_, 32) == 0;
}

void Daemon::accept_clients() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    Client c;
    c.fd = fd;
    c.deadline = now_ms() + kRequestMs;
    clients_.push_back(std::move(c));
  }
}

void Daemon::read_client(Client& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      c.done = true;
      c.out.clear();
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    uint32_t kind, length;
    if (c.in.size() >= wire::kHeaderSize) {
      if (!wire::parse_header(reinterpret_cast<const unsigned char*>(c.in.data()), kind, length) ||
          c.in.size() > wire::kHeaderSize + length) {
        c.done = true;  // not our protocol, or more than one request
        return;
      }
      if (c.in.size() == wire::kHeaderSize + length) {
        request(c, kind, c.in.substr(wire::kHeaderSize));
        c.in.clear();
        return;
      }
    }
  }
}

void Daemon::request(Client& c, uint32_t kind, const std::string& payload) {
  if (kind == wire::kRead && payload.empty()) {
    reply(c, wire::kView, wire::encode_view(table_->view()));
    return;
  }
  wire::Change change;
  if (kind != wire::kChange || !wire::decode_change(payload, change)) {
    c.done = true;
    return;
  }
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    reply(c, wire::kResult, wire::encode_result(KX_EINVAL));
    return;
  }
  if (!table_->quorate() || !link_.engine_quorate()) {
    reply(c, wire::kResult, wire::encode_result(KX_ENOQUORUM));
    return;
  }
  wire::Cast cast{++next_request_, change.base, std::move(change.state)};
  if (!link_.multicast(wire::frame(wire::kCast, wire::encode_cast(cast)))) {
    reply(c, wire::kResult, wire::encode_result(KX_ESTATE));
    return;
  }
  c.waiting = true;
  c.request = cast.request;
  c.deadline = now_ms() + kAppliedMs;
}

void Daemon::reply(Client& c, uint32_t kind, const std::string& payload) {
  c.out = wire::frame(kind, payload);
  c.done = true;
  c.deadline = now_ms() + kRequestMs;
  write_client(c);
}

void Daemon::write_client(Client& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.out.clear();
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

int Daemon::run() {
  std::string why;
  if (!link_.open(kGroup, why)) {
    note(LOG_ERR, why);
    return 1;
  }
  mkdir(kTableDir, 0700);
  table_ = std::make_unique<kxcpgd::Table>(nodes_, cluster_, link_.self(), kTableFile);
  if (!table_->load(why)) note(LOG_ERR, "table file damaged (" + why + "), kept as " + kTableFile + ".damaged");
  if (!listen_socket()) {
    note(LOG_ERR, std::string("cannot listen on " KXCPGD_SOCKET ": ") + std::strerror(errno));
    return 1;
  }
  note(LOG_INFO, "node " + std::to_string(link_.self()) + " at table version " + std::to_string(table_->version()));
  while (!stopping) {
    std::vector<struct pollfd> fds{{link_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : clients_)
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? (c.done || c.waiting ? 0 : POLLIN) : POLLOUT), 0});
    int n = poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0 && fds[0].revents && !link_.dispatch()) {
      note(LOG_ERR, "the cluster engine is gone");
      return 1;
    }
    if (n > 0 && fds[1].revents) accept_clients();
    size_t i = 2;
    long long now = now_ms();
    for (auto it = clients_.begin(); it != clients_.end(); ++i) {
      Client& c = *it;
      if (i < fds.size() && fds[i].fd == c.fd && fds[i].revents) {
        if (fds[i].revents & POLLOUT) write_client(c);
        else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(c);
      }
      bool finished = c.done && c.out.empty();
      if (finished || now > c.deadline) {
        close(c.fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return 0;
}

int status(bool print, int wait_s, int want_online) {
  long long deadline = now_ms() + wait_s * 1000LL;
  std::string last = "no answer";
  for (;;) {
    kxsim::State st;
    wire::View v;
    std::string why;
    int rc = kxsim::engine_read(st, v, why);
    int online = 0;
    std::string names;
    for (const auto& n : st.nodes)
      if (n.online) {
        ++online;
        names += (names.empty() ? "" : ",") + n.name;
      }
    if (rc == KX_OK)
      last = "node " + std::to_string(v.self) + (v.member ? " member" : " not a member") +
             (v.quorate ? " quorate" : " without quorum") + " version " + std::to_string(v.version) +
             " online " + (names.empty() ? "-" : names);
    else
      last = why.empty() ? "status " + std::to_string(rc) : why;
    bool ready = rc == KX_OK && v.member && v.quorate && online >= want_online;
    if (print || ready || now_ms() >= deadline) {
      std::printf("%s\n", last.c_str());
      return ready || (print && rc == KX_OK) ? 0 : 1;
    }
    usleep(50000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string a1 = argc > 1 ? argv[1] : "";
  if (a1 == "--status" && argc == 2) return status(true, 0, 0);
  if (a1 == "--wait" && (argc == 3 || argc == 4)) {
    int s = std::atoi(argv[2]), want = argc == 4 ? std::atoi(argv[3]) : 0;
    if (s < 0 || s > 3600 || want < 0) return 2;
    return status(false, s, want);
  }
  if (argc != 1) {
    std::fputs("usage: kxcpgd [--status | --wait SECONDS [NODES]]\n", stderr);
    return 2;
  }
  openlog("kxcpgd", LOG_PID, LOG_DAEMON);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<kxsim::Node> nodes;
  std::string cluster, why;
  if (!kxcpgd::read_node_list(nodes, cluster, why)) {
    note(LOG_ERR, why);
    return 1;
  }
  Daemon d(std::move(nodes), cluster);
  return d.run();
}
