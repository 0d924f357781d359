// A client connection: bounded record reading, the in-memory transport the
// generated dispatcher works on, and the reply output.
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mdc_prot.h"
#include "nodeproxyd.h"

// Turns the bytes of one socket into RPC calls and the results back into bytes. read_some gathers
// fragments in record until one is complete; dispatch_record then decodes the header, checks
// credential, program and version, and calls the dispatcher, which fetches its arguments through
// getargs and answers through reply. Replies collect in out until flush sends them. A request
// answered later goes through answer, which relies on xid still being that of the request, so no
// other record may be dispatched in between.
extern "C" void mdc_prog_1(struct svc_req* rqstp, SVCXPRT* transp);

namespace nodeproxyd {
namespace {

// The top bit of a record mark flags the last fragment and the other 31 bits give its length:
// 0x80000010 is a final fragment of 16 bytes.
constexpr uint32_t kLastFragment = 0x80000000u;
// One read per connection and turn of the loop takes at most this much, so
// that a fast sender does not crowd out the others.
constexpr size_t kReadChunk = 64 * 1024;

Connection* owner(SVCXPRT* xprt) { return static_cast<Connection*>(xprt->xp_p1); }

bool_t no_recv(SVCXPRT*, rpc_msg*) { return FALSE; }
xprt_stat no_stat(SVCXPRT*) { return XPRT_IDLE; }
// The transport is a member of Connection and is not allocated separately, so destroying it
// through the library must do nothing.
void no_destroy(SVCXPRT*) {}
bool_t no_control(SVCXPRT*, const u_int, void*) { return FALSE; }

bool_t getargs(SVCXPRT* xprt, xdrproc_t proc, void* argp) {
  Connection* c = owner(xprt);
  // args is set only while the dispatcher runs; at other times decoding fails instead of reading a
  // stream that is gone.
  return c->args != nullptr && proc(c->args, argp);
}

bool_t freeargs(SVCXPRT*, xdrproc_t proc, void* argp) {
  // Freeing needs no stream, so this also works once args has been cleared.
  xdr_free(proc, static_cast<char*>(argp));
  return TRUE;
}

// Encodes the reply as one record on the output.
bool_t reply(SVCXPRT* xprt, rpc_msg* msg) {
  Connection* c = owner(xprt);
  msg->rm_xid = c->xid;
  u_long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_replymsg), msg);
  // xdr_sizeof gives 0 on failure, and the upper limit keeps the length clear of the last-fragment
  // bit.
  if (size == 0 || size > 0x7fffffffu - 4) return FALSE;
  size_t at = c->out.size();
  try {
    c->out.resize(at + 4 + size);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  XDR x;
  xdrmem_create(&x, c->out.data() + at + 4, static_cast<u_int>(size), XDR_ENCODE);
  bool ok = xdr_replymsg(&x, msg);
  u_int len = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) {
    // Drops the half-written record, so that replies queued earlier stay intact and the stream
    // stays in step.
    c->out.resize(at);
    return FALSE;
  }
  uint32_t mark = htonl(kLastFragment | len);
  std::memcpy(c->out.data() + at, &mark, 4);
  // Trims the space to what was encoded. A 24-byte body adds 28 bytes to out, the first four being
  // the mark 0x80000018.
  c->out.resize(at + 4 + len);
  return TRUE;
}

const struct SVCXPRT::xp_ops kOps = {no_recv, no_stat, getargs, reply, freeargs, no_destroy};
const struct SVCXPRT::xp_ops2 kOps2 = {no_control};

}  // namespace

Connection::Connection(int fd_, const sockaddr_storage& peer_, socklen_t peer_len_, const char* netid)
    : fd(fd_), peer(peer_), peer_len(peer_len_), deadline(Clock::time_point::max()) {
  // The transport points back into this object, at peer and at the object itself, so a Connection
  // must stay at one address. netid is kept as a pointer and must outlive it.
  xprt.xp_fd = fd;
  xprt.xp_ops = &kOps;
  xprt.xp_ops2 = &kOps2;
  xprt.xp_netid = const_cast<char*>(netid);
  xprt.xp_rtaddr.buf = &peer;
  xprt.xp_rtaddr.len = peer_len;
  xprt.xp_rtaddr.maxlen = sizeof peer;
  xprt.xp_verf = _null_auth;
  xprt.xp_p1 = this;
}

Connection::~Connection() { close_now(); }

void Connection::close_now() {
  if (fd >= 0) close(fd);
  fd = -1;
  xprt.xp_fd = -1;
  // Swapping with an empty vector releases the memory, where clear would keep the capacity.
  // Calling this twice is harmless, as fd is already -1.
  std::vector<char>().swap(record);
  std::string().swap(out);
  out_at = 0;
}

bool is_reserved_port(const sockaddr_storage& addr) {
  // IPPORT_RESERVED is 1024, so port 1023 counts as reserved and 1024 does not.
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port) < IPPORT_RESERVED;
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port) < IPPORT_RESERVED;
  return false;
}

Clock::duration idle_timeout() {
  static const Clock::duration timeout = [] {
    const char* v = std::getenv("MDC_IDLE_TIMEOUT");
    char* end = nullptr;
    long secs = v ? std::strtol(v, &end, 10) : 0;
    // Anything but a whole number in range falls back to 20: "45" gives 45 seconds, while "45s",
    // "0" and "3601" give 20.
    if (!v || end == v || *end != '\0' || secs < 1 || secs > 3600) secs = 20;
    return Clock::duration(std::chrono::seconds(secs));
  }();
  return timeout;
}

bool Connection::read_fragment() {
  char chunk[kReadChunk];
  // Never asks for more than the fragment holds, so the next mark stays in the socket. frag_left
  // must not be 0 here, because a read of 0 bytes returns 0 and would pass for a hang-up. With
  // 100000 bytes left, at most 65536 are read, leaving 34464.
  size_t want = frag_left < sizeof chunk ? frag_left : sizeof chunk;
  ssize_t n = read(fd, chunk, want);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n < 0) return true;
  try {
    record.insert(record.end(), chunk, chunk + n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  frag_left -= static_cast<uint32_t>(n);
  return true;
}

Connection::Read Connection::read_some() {
  if (mark_got < 4) {
    // The mark itself may arrive in pieces; mark_got remembers how many of its four bytes are in.
    ssize_t n = read(fd, mark + mark_got, static_cast<size_t>(4 - mark_got));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Read::kClosed;
    if (n < 0) return Read::kMore;
    mark_got += static_cast<int>(n);
    if (mark_got < 4) return Read::kMore;
    uint32_t m;
    std::memcpy(&m, mark, 4);
    m = ntohl(m);
    frag_left = m & ~kLastFragment;
    last_frag = (m & kLastFragment) != 0;
    // Checked against what is announced, before any of it is read.
    if (++fragments > kMaxFragments || frag_left > static_cast<uint32_t>(kMaxRequestRecord) - record.size())
      return Read::kClosed;
    // A fragment mostly arrives together with its mark: reading it in the
    // same turn saves a turn of the loop per request.
    if (frag_left > 0 && !read_fragment()) return Read::kClosed;
  } else if (!read_fragment()) {
    return Read::kClosed;
  }
  if (frag_left > 0) return Read::kMore;
  // The next read starts with a new mark. An empty fragment also gets here, without any read of
  // its body.
  mark_got = 0;
  if (!last_frag) return Read::kMore;
  // record still holds the whole request; dispatch_record has to empty it before the next read, or
  // the new bytes would be appended to it.
  fragments = 0;
  return Read::kRecord;
}

bool Connection::dispatch_record() {
  XDR x;
  xdrmem_create(&x, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
  // One half each for credential and verifier, both of the largest size the protocol allows, so
  // decoding them cannot overlap.
  char cred_area[2 * MAX_AUTH_BYTES];
  rpc_msg msg{};
  msg.rm_call.cb_cred.oa_base = cred_area;
  msg.rm_call.cb_verf.oa_base = cred_area + MAX_AUTH_BYTES;
  bool is_call = xdr_callmsg(&x, &msg);
  if (is_call) {
    xid = msg.rm_xid;
    xprt.xp_verf = _null_auth;
    svc_req rq{};
    rq.rq_prog = msg.rm_call.cb_prog;
    rq.rq_vers = msg.rm_call.cb_vers;
    rq.rq_proc = msg.rm_call.cb_proc;
    rq.rq_cred = msg.rm_call.cb_cred;
    rq.rq_xprt = &xprt;
    // Zeroed so that the xdr_free below finds null pointers when no AUTH_SYS credential was
    // decoded.
    authunix_parms sys{};
    bool sys_decoded = false;
    auth_stat why = AUTH_OK;
    if (rq.rq_cred.oa_flavor == AUTH_SYS) {
      XDR cx;
      xdrmem_create(&cx, rq.rq_cred.oa_base, rq.rq_cred.oa_length, XDR_DECODE);
      sys_decoded = xdr_authunix_parms(&cx, &sys);
      xdr_destroy(&cx);
      // sys lives on this stack frame, so a handler that answers later must copy what it needs
      // before returning.
      if (sys_decoded) rq.rq_clntcred = reinterpret_cast<caddr_t>(&sys);
      else why = AUTH_BADCRED;
    } else if (rq.rq_cred.oa_flavor != AUTH_NONE) {
      why = AUTH_REJECTEDCRED;
    }
    if (why != AUTH_OK) {
      svcerr_auth(&xprt, why);
    } else if (rq.rq_prog != MDC_PROG) {
      svcerr_noprog(&xprt);
    } else if (rq.rq_vers != MDC_VERS) {
      svcerr_progvers(&xprt, MDC_VERS, MDC_VERS);
    } else {
      // The header has been consumed, so x now stands at the call's arguments. The pointer is
      // cleared afterwards because x is local.
      args = &x;
      mdc_prog_1(&rq, &xprt);
      args = nullptr;
    }
    // Frees what the decoder allocated, also after a failure part-way.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), reinterpret_cast<char*>(&sys));
  }
  xdr_destroy(&x);
  // A large record's buffer goes back; a small one is kept for the next.
  if (record.capacity() > kReadChunk) std::vector<char>().swap(record);
  else record.clear();
  // Calls refused with an error reply still return true; only a header that does not decode
  // returns false.
  return is_call;
}

void Connection::answer(mdc_bind_res_t* res) {
  // Cleared even if the connection was closed while the request was being served.
  serving = false;
  if (closed()) return;
  // If the result cannot be encoded, reply has restored out, and the client gets a system error
  // instead of silence.
  if (!svc_sendreply(&xprt, reinterpret_cast<xdrproc_t>(xdr_mdc_bind_res_t), reinterpret_cast<char*>(res)))
    svcerr_systemerr(&xprt);
  if (!flush()) close_now();
  // The idle time starts afresh, so the time spent serving is not held against the client.
  deadline = Clock::now() + idle_timeout();
}

bool Connection::flush() {
  while (out_at < out.size()) {
    ssize_t n = send(fd, out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full socket is no failure: if 60 of 100 bytes went out, out_at stays at 60 and the next
    // call resumes there. True therefore does not mean that everything was sent; wants_output
    // tells.
    if (n < 0) return errno == EAGAIN;
    out_at += static_cast<size_t>(n);
  }
  if (out.capacity() > kReadChunk) std::string().swap(out);
  else out.clear();
  out_at = 0;
  return true;
}

}  // namespace nodeproxyd
