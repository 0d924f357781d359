// Hand-made ONC RPC records for the node daemon's tests.
#include "raw_rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace rawrpc {
namespace {

// The cast goes through void (*)(void) because each XDR routine takes its own object type, and a
// direct cast between unlike function types draws a GCC warning.
template <typename F>
xdrproc_t xdrproc(F* fn) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(fn));
}

// Appends v in network byte order, as XDR and record marks need.
void put32(std::vector<char>& b, uint32_t v) {
  v = htonl(v);
  b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
}

// Encodes with proc into a buffer of at most max bytes; empty on failure.
template <typename T>
std::vector<char> encoded(xdrproc_t proc, T* obj, size_t max) {
  std::vector<char> buf(max);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  bool ok = proc(&x, obj);
  // The position is the number of bytes written, and has to be read before xdr_destroy.
  buf.resize(ok ? xdr_getpos(&x) : 0);
  xdr_destroy(&x);
  return buf;
}

}  // namespace

std::vector<char> call_body(uint32_t xid, uint32_t proc, const std::vector<std::string>& argv, uint32_t uid) {
  std::vector<char> b;
  for (uint32_t v : {xid, 0u /* call */, 2u, static_cast<uint32_t>(MDC_PROG), static_cast<uint32_t>(MDC_VERS), proc})
    put32(b, v);
  char machine[] = "rawrpc";
  authunix_parms cred{0, machine, uid, 0, 0, nullptr};
  // Encoded apart from b because its length must stand before it. XDR pads to multiples of 4, so
  // no filler is needed after it.
  std::vector<char> body = encoded(xdrproc(xdr_authunix_parms), &cred, 400);
  put32(b, AUTH_SYS);
  put32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  put32(b, AUTH_NONE);
  put32(b, 0);
  if (proc != mdc_proxy) return b;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The closing null entry is counted in args_len, so two arguments are sent as three entries. The
  // environment's length of 2 counts its null likewise.
  args.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  mdcrpc_proxy_args_t pa{};
  pa.args.args_len = static_cast<u_int>(args.size());
  pa.args.args_val = args.data();
  pa.env.env_len = 2;
  pa.env.env_val = env;
  std::vector<char> a = encoded(xdrproc(xdr_mdcrpc_proxy_args_t), &pa, 1 << 20);
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

std::vector<char> as_fragments(const std::vector<char>& body, int n) {
  std::vector<char> wire;
  // Rounded up, so n (at least 1) is an upper bound on the fragments: a 68-byte body with n = 50
  // gives 2 bytes each, hence 34 fragments.
  size_t each = std::max<size_t>(1, (body.size() + static_cast<size_t>(n) - 1) / static_cast<size_t>(n));
  for (size_t at = 0; at < body.size(); at += each) {
    size_t len = std::min(each, body.size() - at);
    // The top bit marks the last fragment; the other 31 bits hold the length.
    put32(wire, static_cast<uint32_t>(len) | (at + len == body.size() ? 0x80000000u : 0u));
    wire.insert(wire.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + len));
  }
  return wire;
}

std::vector<char> record_mark(uint32_t len) {
  // Made whole rather than appended to an empty vector, which g++ 12 at -O3
  // takes for an overflow.
  uint32_t v = htonl(0x80000000u | len);
  const char* p = reinterpret_cast<const char*>(&v);
  return std::vector<char>(p, p + 4);
}

bool send_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that ends the
    // process.
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_record(int fd, std::vector<char>& record, int ms, size_t max) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole record, so a peer that trickles bytes cannot extend the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto read_exact = [&](char* p, size_t n) {
    while (n > 0) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd pf{fd, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
      ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  record.clear();
  for (;;) {
    uint32_t mark;
    if (!read_exact(reinterpret_cast<char*>(&mark), 4)) return false;
    mark = ntohl(mark);
    size_t len = mark & 0x7fffffffu;
    // Checked before the resize, so a mark claiming almost 2 GiB allocates nothing. The bound
    // applies to the sum of the fragments.
    if (record.size() + len > max) return false;
    size_t at = record.size();
    record.resize(at + len);
    if (!read_exact(record.data() + at, len)) return false;
    if (mark & 0x80000000u) return true;
  }
}

// Clearing res first lets the caller use xdr_free even after a failed decode.
bool decode_reply(const std::vector<char>& record, uint32_t xid, mdc_bind_res_t* res) {
  *res = {};
  rpc_msg msg{};
  msg.acpted_rply.ar_verf = _null_auth;
  msg.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res);
  // xdr_replymsg runs this routine on the results itself, once it has seen an accepted, successful
  // reply.
  msg.acpted_rply.ar_results.proc = xdrproc(xdr_mdc_bind_res_t);
  XDR x;
  xdrmem_create(&x, const_cast<char*>(record.data()), static_cast<u_int>(record.size()), XDR_DECODE);
  bool ok = xdr_replymsg(&x, &msg) && msg.rm_xid == xid && msg.rm_reply.rp_stat == MSG_ACCEPTED &&
            msg.acpted_rply.ar_stat == SUCCESS;
  xdr_destroy(&x);
  return ok;
}

int connect_to(const char* addr, int port, bool reserved) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  // The reserved port must be bound before connect, which would otherwise pick an ordinary source
  // port.
  if ((reserved && bindresvport(fd, nullptr) != 0) || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace rawrpc
