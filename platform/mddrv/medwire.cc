// The driver's mediator client (medwire.h). Every step has a short
// time-out (the port mapper's answer, the connect, the call): a mediator
// that does not answer must not hold a set's reading.
#include "medwire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace mddrv::med {
namespace {

// The limit applies to each step, not to the whole exchange: looking up the port takes a connect
// and a call, and so does reaching the mediator, so a host that is slow at every step can cost
// about 4 x 3 = 12 seconds.
constexpr long kSeconds = 3;

// A TCP connection to addr:port within the time-out, or -1.
int connect_timed(uint32_t addr, uint16_t port) {
  // Non-blocking, so that connect returns at once and the wait can be bounded by poll instead of
  // the kernel's much longer connect time-out.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means that the attempt has ended. A refused connection also wakes
    // poll, and SO_ERROR is what tells it from a successful one.
    rc = poll(&p, 1, static_cast<int>(kSeconds * 1000)) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
             ? 0
             : -1;
  }
  // The RPC library gets a blocking descriptor, as the non-blocking mode was only for the connect.
  if (rc != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A handle on a connected descriptor; it closes the descriptor with it.
CLIENT* handle_on(int fd, uint32_t addr, uint16_t port, rpcprog_t prog, rpcvers_t vers) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  // A descriptor that is already open makes the library use it rather than connect by itself
  // without a time-out. The port must not be 0 here, or the library would ask the port mapper on
  // its own.
  CLIENT* cl = clnttcp_create(&sin, prog, vers, &fd, 0, 0);
  if (cl == nullptr) {
    // The library does not close a descriptor it was handed when creation fails, so it is closed
    // here. The caller gives up fd whether or not a handle comes back.
    close(fd);
    return nullptr;
  }
  (void)clnt_control(cl, CLSET_FD_CLOSE, nullptr);
  struct timeval tv = {kSeconds, 0};
  (void)clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
  return cl;
}

// The mediator's port from the host's port mapper, over TCP; 0 when none.
uint16_t mediator_port(uint32_t addr) {
  int fd = connect_timed(addr, PMAPPORT);
  if (fd < 0) return 0;
  CLIENT* pm = handle_on(fd, addr, PMAPPORT, PMAPPROG, PMAPVERS);
  if (pm == nullptr) return 0;
  struct pmap q = {kProg, kVers, IPPROTO_TCP, 0};
  u_long port = 0;
  struct timeval tv = {kSeconds, 0};
  enum clnt_stat st = clnt_call(pm, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap),
                                reinterpret_cast<char*>(&q), reinterpret_cast<xdrproc_t>(xdr_u_long),
                                reinterpret_cast<char*>(&port), tv);
  clnt_destroy(pm);
  // The answer is a long and is checked before it is narrowed: 70000 would otherwise become port
  // 4464. A port mapper answers 0 for a program that is not registered.
  return st == RPC_SUCCESS && port > 0 && port <= 0xffff ? static_cast<uint16_t>(port) : 0;
}

// Owns one authenticated handle on the mediator for the length of a call. A failure at any step
// leaves cl null, which callers must test before using it.
struct Conn {
  CLIENT* cl = nullptr;
  explicit Conn(uint32_t addr) {
    uint16_t port = mediator_port(addr);
    int fd = port != 0 ? connect_timed(addr, port) : -1;
    if (fd < 0) return;
    cl = handle_on(fd, addr, port, kProg, kVers);
    if (cl == nullptr) return;
    // A new handle carries null credentials. They are released before the Unix ones replace them,
    // since nothing else would free them.
    if (cl->cl_auth != nullptr) auth_destroy(cl->cl_auth);
    cl->cl_auth = authunix_create_default();
  }
  ~Conn() {
    if (cl == nullptr) return;
    // The credentials go first: clnt_destroy does not free them, and the pointer to them lives in
    // the handle.
    if (cl->cl_auth != nullptr) auth_destroy(cl->cl_auth);
    clnt_destroy(cl);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A string of the protocol: a null one goes as the empty one; one that
// holds a NUL byte is refused, as its text would end there.
bool_t xdr_str(XDR* xdrs, char** s) {
  // Shared by all three XDR directions, so encoding must not write to it, and it never reaches the
  // free branch.
  static char empty[] = "";
  if (xdrs->x_op == XDR_ENCODE) {
    char* e = *s != nullptr ? *s : empty;
    return xdr_string(xdrs, &e, kMaxString);
  }
  if (xdrs->x_op == XDR_FREE) {
    // Only for strings that decoding allocated. The borrowed pointers of a Who being sent must
    // never come through here.
    std::free(*s);
    *s = nullptr;
    return TRUE;
  }
  u_int len = 0;
  // The length is bounded before it sizes the allocation, so a reply cannot ask for more than
  // kMaxString + 1 bytes.
  if (!xdr_u_int(xdrs, &len) || len > kMaxString) return FALSE;
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (buf == nullptr) return FALSE;
  // xdr_opaque also consumes the padding to a multiple of four, so a 5-byte string takes 8 bytes
  // and the next field starts in the right place.
  if (!xdr_opaque(xdrs, buf, len) || std::memchr(buf, '\0', len) != nullptr) {
    std::free(buf);
    return FALSE;
  }
  buf[len] = '\0';
  // The old string is released only once the new one is complete. On decoding, *s must therefore
  // start as null or as malloc's memory.
  std::free(*s);
  *s = buf;
  return TRUE;
}

}  // namespace

bool_t xdr_who(XDR* xdrs, Who* w) {
  return xdr_u_int(xdrs, &w->setno) && xdr_str(xdrs, &w->setname) && xdr_str(xdrs, &w->caller);
}

// The order of the calls is the wire layout: nine 4-byte items, 36 bytes, with no length or tag
// between them.
bool_t xdr_data(XDR* xdrs, Data* d) {
  return xdr_u_int(xdrs, &d->mag) && xdr_u_int(xdrs, &d->rev) && xdr_u_int(xdrs, &d->cks) &&
         xdr_u_int(xdrs, &d->fl) && xdr_int(xdrs, &d->cc) && xdr_u_int(xdrs, &d->sn) && xdr_int(xdrs, &d->id[0]) &&
         xdr_int(xdrs, &d->id[1]) && xdr_int(xdrs, &d->spare);
}

bool_t xdr_upd_args(XDR* xdrs, UpdArgs* a) { return xdr_who(xdrs, &a->who) && xdr_data(xdrs, &a->data); }

bool_t xdr_status(XDR* xdrs, GetRes* r) {
  return xdr_int(xdrs, &r->errnum) && xdr_str(xdrs, &r->node) && xdr_str(xdrs, &r->misc);
}

// The data record is expected even when errnum is not 0. An error reply without it fails to
// decode, which get_count treats as a failure as well.
bool_t xdr_get_res(XDR* xdrs, GetRes* r) { return xdr_status(xdrs, r) && xdr_data(xdrs, &r->data); }

bool get_count(uint32_t addr, uint32_t setno, const std::string& setname, int32_t& count) {
  Conn c(addr);
  if (c.cl == nullptr) return false;
  std::string name = setname, me = this_host();
  Who who{setno, name.data(), me.data()};
  GetRes res;
  struct timeval tv = {kSeconds, 0};
  enum clnt_stat st = clnt_call(c.cl, kGetData, reinterpret_cast<xdrproc_t>(xdr_who), reinterpret_cast<char*>(&who),
                                reinterpret_cast<xdrproc_t>(xdr_get_res), reinterpret_cast<char*>(&res), tv);
  // The record must also name the set that was asked for. Otherwise count is left as the caller
  // had it.
  bool ok = st == RPC_SUCCESS && res.errnum == 0 && res.data.sn == setno;
  if (ok) count = res.data.cc;
  // Needed after a failed call too, because decoding may have allocated node before it stopped.
  // Null strings are harmless to free.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_get_res), reinterpret_cast<char*>(&res));
  return ok;
}

// Fields of the data record other than sn and cc go out as zeros. The outcome of the call is
// dropped, so a caller cannot tell whether the count arrived.
void put_count(uint32_t addr, uint32_t setno, const std::string& setname, int32_t count) {
  Conn c(addr);
  if (c.cl == nullptr) return;
  std::string name = setname, me = this_host();
  UpdArgs args;
  args.who = Who{setno, name.data(), me.data()};
  args.data.sn = setno;
  args.data.cc = count;
  GetRes res;
  struct timeval tv = {kSeconds, 0};
  (void)clnt_call(c.cl, kUpdData, reinterpret_cast<xdrproc_t>(xdr_upd_args), reinterpret_cast<char*>(&args),
                  reinterpret_cast<xdrproc_t>(xdr_status), reinterpret_cast<char*>(&res), tv);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_status), reinterpret_cast<char*>(&res));
}

}  // namespace mddrv::med
