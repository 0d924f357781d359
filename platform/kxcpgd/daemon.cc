// The table daemon's service loop: group messages in, local requests in,
// answers out.
#include "daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cluster_framework.h>

#include "engine_client.h"
#include "fileio.h"

namespace kxcpgd {

namespace {

const char kGroup[] = "kxsim-table";
const char kTableDir[] = "/var/lib/kxcpgd";
const char kTableFile[] = "/var/lib/kxcpgd/table";
const char kNodeIdFile[] = "/etc/cluster/nodeid";
constexpr size_t kMaxClients = 64;
// A caller has this long to send its request; a change this long to be
// applied (beyond the library's own limit, so the library gives up first).
constexpr long long kRequestMs = 5000;
constexpr long long kAppliedMs = 20000;

long long now_ms() { return kxsim::engine_now_ms(); }

}  // namespace

// Passing the text through "%s" keeps a percent sign in it from being read as a conversion.
void note(int prio, const std::string& text) {
  syslog(prio, "%s", text.c_str());
  std::fprintf(stderr, "kxcpgd: %s\n", text.c_str());
}

// Runs inside link_.dispatch(). Table::membership returns a Sync when a node has joined or an
// earlier round is unfinished. When nodes have only left it returns nothing, because the remaining
// members settle the table without an exchange.
void Daemon::members(const std::vector<uint32_t>& nodes) {
  std::string list;
  // Appended piece by piece: g++ 12 at -O3 wrongly reports an overlap for
  // "text" + <temporary string>.
  for (uint32_t n : nodes) {
    if (!list.empty()) list += ',';
    list += std::to_string(n);
  }
  if (auto s = table_->membership(nodes)) {
    std::string version = std::to_string(s->version);
    note(LOG_INFO, "members " + list + ": sending this node's table (version " + version + ")");
    if (!link_.multicast(wire::frame(wire::kSync, wire::encode_sync(*s))))
      note(LOG_ERR, "cannot send this node's table");
  } else {
    note(LOG_INFO, "members " + list + (table_->quorate() ? "" : " (no quorum)"));
  }
}

// This node's own messages come back here too, so a local change takes the same path, and the same
// place in the agreed order, as one from another node. A payload that does not decode is dropped
// without a log line.
void Daemon::delivered(uint32_t node, uint32_t pid, const std::string& bytes) {
  uint32_t kind;
  std::string payload;
  if (!wire::parse_frame(bytes, kind, payload)) {
    std::string from = std::to_string(node);
    note(LOG_WARNING, "damaged message from node " + from + " ignored");
    return;
  }
  // Taken before the message is handled, because the last missing Sync ends the round inside
  // table_->sync() and the log line marks that one transition.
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
  if (was_syncing && !table_->syncing()) {
    std::string version = std::to_string(table_->version());
    note(LOG_INFO, "table up to date at version " + version);
  }
  if (!table_->store_error().empty()) note(LOG_ERR, "cannot store the table: " + table_->store_error());
}

Client* Daemon::waiting_for(uint64_t request) {
  for (auto& c : clients_)
    if (c.waiting && c.request == request) return &c;
  return nullptr;
}

// One call may carry many results, as the end of a sync round applies the casts queued during it.
// The pid is compared as well as the node because request numbers start again at 1 in a new
// process, so a request of an earlier daemon on this node cannot match a caller of this one.
void Daemon::answer(const std::vector<Result>& results) {
  for (const auto& r : results) {
    bool mine = r.node == link_.self() && r.pid == static_cast<uint32_t>(getpid());
    if (!mine) {
      // Refusals are the same everywhere; only a change applied and stored
      // here is worth telling its origin about.
      if (r.status == KX_OK && !link_.multicast(wire::frame(wire::kApplied, wire::encode_applied({r.node, r.pid, r.request})))) {
        std::string origin = std::to_string(r.node);
        note(LOG_ERR, "cannot confirm a change to node " + origin);
      }
      continue;
    }
    Client* c = waiting_for(r.request);
    // The caller may have timed out or hung up meanwhile; the change stays in the table all the
    // same.
    if (!c) continue;
    if (r.status != KX_OK) {
      c->waiting = false;
      reply(*c, wire::kResult, wire::encode_result(r.status));
      continue;
    }
    // Set before confirmed(), which counts this node's own vote; no kApplied message is sent for
    // it.
    c->applied = true;
    confirmed({r.node, r.pid, r.request});
  }
}

void Daemon::confirmed(const wire::Applied& a) {
  if (a.node != link_.self() || a.pid != static_cast<uint32_t>(getpid())) return;
  Client* c = waiting_for(a.request);
  if (!c) return;
  ++c->confirmed;
  // The majority is of the configured nodes, not of those online: with 3 nodes the second
  // confirmation answers (2 * 2 > 3), with 4 nodes the third, with 1 node its own. Confirmations
  // that arrive before this node has applied the change are counted, but the answer waits for
  // both.
  if (c->applied && c->confirmed * 2 > nodes_.size()) {
    c->waiting = false;
    reply(*c, wire::kResult, wire::encode_result(KX_OK));
  }
}

bool Daemon::listen_socket() {
  // The result is ignored because the directory may exist already; chmod then fails if there is
  // none and resets the mode of an old one.
  mkdir(KXCPGD_SOCKET_DIR, 0700);
  if (chmod(KXCPGD_SOCKET_DIR, 0700) != 0) return false;
  // A socket file left by an earlier run would make bind fail.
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
    // Over the limit a connection is still accepted and then closed. Left in the backlog, it would
    // keep the listening socket readable and make every poll return at once.
    if (clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    Client c;
    c.fd = fd;
    // Fixed at accept time and not extended as bytes arrive, so a slow sender cannot hold its slot
    // longer.
    c.deadline = now_ms() + kRequestMs;
    clients_.push_back(std::move(c));
  }
}

// Reads until the socket has no more for now; a partial frame stays in c.in for the next round.
// The client is only marked done here, and run() closes and erases it.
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
  // A read is answered from this node's own copy with no group message, so it works without a
  // quorum too; the view says whether there is one.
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
  // The kernel supplies these credentials, so the caller cannot choose them; only uid 0 may change
  // the table.
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    reply(c, wire::kResult, wire::encode_result(KX_EINVAL));
    return;
  }
  // Both the group majority and the engine must agree. A change made during a sync round can pass
  // here; Table::cast queues it until the round ends.
  if (!table_->quorate() || !link_.engine_quorate()) {
    reply(c, wire::kResult, wire::encode_result(KX_ENOQUORUM));
    return;
  }
  // The base is the table version the change was built on. Table::apply refuses it with kConflict
  // if the table has moved on, for example base 7 when the version is 8.
  wire::Cast cast{++next_request_, change.base, std::move(change.state)};
  if (!link_.multicast(wire::frame(wire::kCast, wire::encode_cast(cast)))) {
    reply(c, wire::kResult, wire::encode_result(KX_ESTATE));
    return;
  }
  // Setting this after the multicast loses nothing, since the message comes back only in a later
  // dispatch().
  c.waiting = true;
  c.request = cast.request;
  c.deadline = now_ms() + kAppliedMs;
}

// Sends what the socket takes at once and leaves the rest to POLLOUT rounds, under a new time
// limit. The client must stay in the list here, because callers still hold references to it.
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
    // With the output dropped, run() sees the client as finished and closes it.
    if (n <= 0) {
      c.out.clear();
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

int Daemon::run(const volatile sig_atomic_t* stop) {
  std::string why;
  if (!link_.open(kGroup, why)) {
    note(LOG_ERR, why);
    return 1;
  }
  // The node-local setting that programs outside the framework library (the
  // driver's device tree) read for this node's id follows the engine's.
  mkdir("/etc/cluster", 0755);
  std::string id_text, want = std::to_string(link_.self()) + "\n";
  if (mdsim::read_file_bounded(kNodeIdFile, 64, id_text) != 0 || id_text != want) {
    if (int err = mdsim::replace_file(kNodeIdFile, want))
      note(LOG_ERR, std::string("cannot write ") + kNodeIdFile + ": " + std::strerror(err));
  }
  mkdir(kTableDir, 0700);
  // Must exist before the first dispatch(), as both group callbacks use it. Joining the group in
  // open() does not run them yet.
  table_ = std::make_unique<Table>(nodes_, cluster_, link_.self(), kTableFile);
  if (!table_->load(why)) note(LOG_ERR, "table file damaged (" + why + "), kept as " + kTableFile + ".damaged");
  if (!listen_socket()) {
    note(LOG_ERR, std::string("cannot listen on " KXCPGD_SOCKET ": ") + std::strerror(errno));
    return 1;
  }
  std::string self = std::to_string(link_.self()), version = std::to_string(table_->version());
  note(LOG_INFO, "node " + self + " at table version " + version);
  while (!*stop) {
    std::vector<struct pollfd> fds{{link_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : clients_)
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? (c.done || c.waiting ? 0 : POLLIN) : POLLOUT), 0});
    // The 200 ms limit lets deadlines and *stop be checked when nothing arrives. After EINTR all
    // revents are still 0, so such a round only checks deadlines.
    int n = poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0 && fds[0].revents && !link_.dispatch()) {
      note(LOG_ERR, "the cluster engine is gone");
      return 1;
    }
    if (n > 0 && fds[1].revents) accept_clients();
    // Clients start at index 2, in list order. The index advances whether a client is kept or
    // erased, so it stays in step with fds; clients accepted in this round were appended and lie
    // past its end.
    size_t i = 2;
    long long now = now_ms();
    for (auto it = clients_.begin(); it != clients_.end(); ++i) {
      Client& c = *it;
      if (i < fds.size() && fds[i].fd == c.fd && fds[i].revents) {
        if (fds[i].revents & POLLOUT) write_client(c);
        else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(c);
      }
      bool finished = c.done && c.out.empty();
      // A caller whose time is up is closed without an answer, which does not mean its change
      // failed: it may still be applied.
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

}  // namespace kxcpgd
