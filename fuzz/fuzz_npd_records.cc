// The node daemon's own record reader, as a client on the network feeds it:
// the input is cut into the pieces a client writes, one after another, into
// one end of a socket pair; a daemon connection on the other end reads and
// dispatches what arrives, as the service loop would. A plain model of
// record marking takes the same bytes the reader has taken, read by read:
// the reader must agree with it on every record, fragment count and bound.
// Every call dispatched gets one reply; a privileged one only a refusal,
// since a caller on a local socket fails the caller gate. Should anything
// get past the gates, the plug-in's entry points and fork() abort the run
// before anything is bound or run.
//
// Input: byte 0 picks the connection's network id (tcp, tcp6, none); then
// pieces, one write each: a byte c below 0x80 and the c + 1 bytes after it
// (fewer at the end); or a byte c from 0x80 and two more, n and v:
// ((c & 0x7f) << 8 | n) * 32 bytes of value v, so that small inputs reach
// the record bound.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "connection.h"
#include "fuzz_support.h"
#include "mdc_prot.h"
#include "nodeproxyd.h"
#include "plxkx_binding.h"

namespace {

using mdfuzz::fail;
using nodeproxyd::Connection;

// What one input may send in all: a record at the bound and some more.
constexpr size_t kMaxStream = (1u << 20) + (64u << 10);

// Record marking as the protocol has it, with the daemon's bounds: a mark
// that would take the record past them ends the connection before any of
// its fragment is read.
struct RecordModel {
  enum class Event { kNone, kRecord, kBound };

  std::string record;  // the fragments of the record so far
  std::string done;    // the last whole record
  unsigned char mark[4]{};
  int mark_got = 0;
  uint32_t left = 0;
  bool last = false;
  int fragments = 0;

  // Takes the bytes the reader took in one read. A read never goes past the
  // end of a mark or fragment, so whatever happens comes at its last byte.
  Event take(const char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      Event e = Event::kNone;
      if (mark_got < 4) {
        mark[mark_got++] = static_cast<unsigned char>(p[i++]);
        if (mark_got == 4) {
          uint32_t m = uint32_t{mark[0]} << 24 | uint32_t{mark[1]} << 16 | uint32_t{mark[2]} << 8 | mark[3];
          last = (m >> 31) != 0;
          left = m & 0x7fffffffu;
          if (++fragments > nodeproxyd::kMaxFragments || record.size() + left > size_t{kMaxRequestRecord})
            e = Event::kBound;
        }
      } else {
        size_t k = std::min<size_t>(left, n - i);
        record.append(p + i, k);
        i += k;
        left -= static_cast<uint32_t>(k);
      }
      if (e == Event::kNone && mark_got == 4 && left == 0) {
        mark_got = 0;
        if (last) {
          done.swap(record);
          record.clear();
          fragments = 0;
          e = Event::kRecord;
        }
      }
      if (e != Event::kNone) {
        if (i != n) fail("one read took bytes past a record's end or a broken bound");
        return e;
      }
    }
    return Event::kNone;
  }
};

// The header of a record as a call: what its reply must be checked against.
struct Call {
  bool is_call = false;
  uint32_t xid = 0;
  rpcprog_t prog = 0;
  rpcvers_t vers = 0;
  rpcproc_t proc = 0;
};

Call call_of(const std::string& rec) {
  char area[2 * MAX_AUTH_BYTES];
  rpc_msg msg{};
  msg.rm_call.cb_cred.oa_base = area;
  msg.rm_call.cb_verf.oa_base = area + MAX_AUTH_BYTES;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(rec.data()), static_cast<u_int>(rec.size()), XDR_DECODE);
  Call c;
  c.is_call = xdr_callmsg(&x, &msg);
  xdr_destroy(&x);
  c.xid = msg.rm_xid;
  c.prog = msg.rm_call.cb_prog;
  c.vers = msg.rm_call.cb_vers;
  c.proc = msg.rm_call.cb_proc;
  return c;
}

// One reply against the call it answers. Only the null procedure succeeds;
// a privileged procedure is refused: denied, its arguments not taken, or
// the daemon's refusal record.
void check_reply(const Call& call, const char* p, size_t n) {
  char verf[MAX_AUTH_BYTES];
  mdc_bind_res_t res{};
  rpc_msg msg{};
  msg.acpted_rply.ar_verf.oa_base = verf;
  msg.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&res);
  msg.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_mdc_bind_res_t);
  XDR x;
  xdrmem_create(&x, const_cast<char*>(p), static_cast<u_int>(n), XDR_DECODE);
  bool ok = xdr_replymsg(&x, &msg) && xdr_getpos(&x) == n;
  xdr_destroy(&x);
  if (!ok || msg.rm_direction != REPLY) fail("a reply does not decode as one whole reply record");
  if (msg.rm_xid != call.xid) fail("a reply carries another transaction id than its call");
  const bool ours = call.prog == MDC_PROG && call.vers == MDC_VERS;
  const bool privileged = ours && (call.proc == mdc_bind_devs || call.proc == mdc_proxy);
  if (msg.rm_reply.rp_stat == MSG_ACCEPTED && msg.acpted_rply.ar_stat == SUCCESS) {
    const mdc_err_t& s = res.status;
    const bool refusal = s.err_number == EACCES && s.exit_status == -1 && s.text != nullptr &&
                         std::strcmp(s.text, kDaemonName) == 0;
    if (privileged && !refusal) fail("a privileged request from a local socket was not refused");
    if (!privileged && !(ours && call.proc == mdc_null && s.err_number == 0))
      fail("a request other than the null call succeeded");
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
}

[[noreturn]] void fork_reached() { fail("the command runner was reached: the daemon is about to fork"); }

// The two ends of a connection, and the caller's address as the service
// loop takes it for a connection handed over: the peer's, here a local
// socket's.
struct Pair {
  int daemon = -1;
  int client = -1;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
};

Pair open_pair() {
  Pair p;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) fail("no socket pair");
  p.daemon = sv[0];
  p.client = sv[1];
  if (getpeername(p.daemon, reinterpret_cast<sockaddr*>(&p.peer), &p.peer_len) != 0) fail("no peer address");
  return p;
}

// A daemon connection and the client end of its socket pair.
class Session {
 public:
  explicit Session(const char* netid) : Session(open_pair(), netid) {}
  ~Session() { close(client_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool closed() const { return conn_.closed(); }
  size_t sent() const { return sent_.size(); }

  // One write of the client; the daemon reads whenever the pair is full and
  // once all of it is written. Stops when the daemon has closed.
  void send(const char* p, size_t n) {
    while (n > 0 && !conn_.closed()) {
      ssize_t k = ::send(client_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        sent_.append(p, static_cast<size_t>(k));
        p += k;
        n -= static_cast<size_t>(k);
      } else if (k < 0 && errno == EAGAIN) {
        drive();
      } else if (k < 0 && errno != EINTR) {
        fail("cannot write to the daemon's connection");
      }
    }
    drive();
  }

  // The client hangs up: the daemon reads what is left and closes.
  void finish() {
    eof_ = true;
    shutdown(client_, SHUT_WR);
    drive();
    take_replies();
    if (!waiting_.empty()) fail("a call got no reply");
  }

 private:
  Session(const Pair& p, const char* netid) : client_(p.client), conn_(p.daemon, p.peer, p.peer_len, netid) {}

  size_t unread() const {
    int n = 0;
    if (ioctl(conn_.fd, FIONREAD, &n) != 0 || n < 0) fail("cannot see what the daemon has not read");
    return static_cast<size_t>(n);
  }

  // As the service loop serves one connection: output first, then reads of
  // whatever has arrived (to the end, once the client has hung up).
  void drive() {
    size_t left = conn_.closed() ? 0 : unread();
    while (!conn_.closed()) {
      if (conn_.wants_output()) {
        if (!conn_.flush()) fail("a reply could not be sent");
        take_replies();
        continue;
      }
      if (!eof_ && left == 0) return;
      left = read_once();
    }
  }

  // One read of the daemon; returns what it has left unread.
  size_t read_once() {
    Connection::Read r = conn_.read_some();
    const size_t left = unread();
    const size_t taken = sent_.size() - left;
    RecordModel::Event e = model_.take(sent_.data() + taken_, taken - taken_);
    taken_ = taken;
    if (conn_.buffered() > size_t{kMaxRequestRecord}) fail("a record grew past the bound");
    switch (r) {
      case Connection::Read::kMore:
        if (e != RecordModel::Event::kNone) fail("the reader went on past a record's end or a broken bound");
        if (conn_.fragments > nodeproxyd::kMaxFragments) fail("a record has more fragments than the bound");
        if (conn_.buffered() != model_.record.size() || conn_.fragments != model_.fragments)
          fail("the record being read is not its fragments so far");
        break;
      case Connection::Read::kRecord:
        if (e != RecordModel::Event::kRecord) fail("the reader handed on a record that is not complete");
        if (conn_.record.size() != model_.done.size() ||
            (!model_.done.empty() && std::memcmp(conn_.record.data(), model_.done.data(), model_.done.size()) != 0))
          fail("a record handed on is not the concatenation of its fragments");
        dispatch();
        break;
      case Connection::Read::kClosed:
        if (e == RecordModel::Event::kRecord) fail("the reader dropped a complete record");
        if (e != RecordModel::Event::kBound && !(eof_ && taken == sent_.size()))
          fail("the reader closed a connection that kept within the bounds");
        conn_.close_now();
        break;
    }
    return left;
  }

  void dispatch() {
    Call call = call_of(model_.done);
    if (conn_.dispatch_record() != call.is_call) fail("the daemon and the protocol disagree on what is a call");
    if (!call.is_call) return conn_.close_now();
    if (conn_.serving) fail("a request from a local socket is being served");
    waiting_.push_back(call);
    while (conn_.wants_output()) {
      if (!conn_.flush()) fail("a reply could not be sent");
      take_replies();
    }
    take_replies();
    if (!waiting_.empty()) fail("a call got no reply");
  }

  // Reads the replies that have arrived; the daemon sends each as one
  // record of one fragment.
  void take_replies() {
    char buf[4096];
    ssize_t n;
    while ((n = recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0) replies_.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    while (replies_.size() - at >= 4) {
      uint32_t m;
      std::memcpy(&m, replies_.data() + at, 4);
      m = ntohl(m);
      if (!(m & 0x80000000u)) fail("a reply comes in more than one fragment");
      size_t len = m & 0x7fffffffu;
      if (replies_.size() - at - 4 < len) break;
      if (waiting_.empty()) fail("a reply to no call");
      check_reply(waiting_.front(), replies_.data() + at + 4, len);
      waiting_.pop_front();
      at += 4 + len;
    }
    replies_.erase(0, at);
  }

  int client_;
  Connection conn_;
  bool eof_ = false;
  std::string sent_;
  size_t taken_ = 0;
  RecordModel model_;
  std::deque<Call> waiting_;
  std::string replies_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  // No plug-in in the node: binding falls back to the stubs, which later
  // requests take as bound, so that requests meet the gates. What the gates
  // guard must never be reached.
  if (plxkx_bind_library() != PLXKX_UNBOUND) fail("the private node has a plug-in");
  plxkx_binddevs = []() -> int { fail("the plug-in's binding was reached past the gates"); };
  plxkx_cm_nm2nid = [](char*) -> char* { fail("a caller's host name was looked up in the cluster"); };
  plxkx_getnodelist = [](int**) -> int { fail("the cluster's members were asked for a caller"); };
  if (pthread_atfork(fork_reached, nullptr, nullptr) != 0) fail("cannot watch for fork");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNetids[] = {"tcp", "tcp6", nullptr};
  Session s(kNetids[data[0] % 3]);
  const char* in = reinterpret_cast<const char*>(data);
  size_t i = 1;
  while (i < size && !s.closed() && s.sent() < kMaxStream) {
    unsigned c = data[i++];
    if (c < 0x80) {
      size_t n = std::min<size_t>(c + 1, size - i);
      s.send(in + i, n);
      i += n;
    } else {
      if (size - i < 2) break;
      size_t n = ((c & 0x7fu) << 8 | data[i]) * 32;
      std::string fill(std::min(n, kMaxStream - s.sent()), in[i + 1]);
      i += 2;
      s.send(fill.data(), fill.size());
    }
  }
  s.finish();
  return 0;
}
