// The driver's mediator client (medwire.h). Every call has a short
// time-out: a mediator that does not answer must not hold a set's reading.
#include "medwire.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace mddrv::med {
namespace {

constexpr long kSeconds = 3;

struct Conn {
  CLIENT* cl = nullptr;
  explicit Conn(uint32_t addr) {
    struct in_addr a;
    a.s_addr = addr;
    char host[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, host, sizeof host) == nullptr) return;
    struct timeval tv = {kSeconds, 0};
    cl = clnt_create_timed(host, kProg, kVers, "tcp", &tv);
    if (cl == nullptr) return;
    if (cl->cl_auth != nullptr) auth_destroy(cl->cl_auth);
    cl->cl_auth = authunix_create_default();
    (void)clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
  }
  ~Conn() {
    if (cl == nullptr) return;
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
  static char empty[] = "";
  if (xdrs->x_op == XDR_ENCODE) {
    char* e = *s != nullptr ? *s : empty;
    return xdr_string(xdrs, &e, kMaxString);
  }
  if (xdrs->x_op == XDR_FREE) {
    std::free(*s);
    *s = nullptr;
    return TRUE;
  }
  u_int len = 0;
  if (!xdr_u_int(xdrs, &len) || len > kMaxString) return FALSE;
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (buf == nullptr) return FALSE;
  if (!xdr_opaque(xdrs, buf, len) || std::memchr(buf, '\0', len) != nullptr) {
    std::free(buf);
    return FALSE;
  }
  buf[len] = '\0';
  std::free(*s);
  *s = buf;
  return TRUE;
}

}  // namespace

bool_t xdr_who(XDR* xdrs, Who* w) {
  return xdr_u_int(xdrs, &w->setno) && xdr_str(xdrs, &w->setname) && xdr_str(xdrs, &w->caller);
}

bool_t xdr_data(XDR* xdrs, Data* d) {
  return xdr_u_int(xdrs, &d->mag) && xdr_u_int(xdrs, &d->rev) && xdr_u_int(xdrs, &d->cks) &&
         xdr_u_int(xdrs, &d->fl) && xdr_int(xdrs, &d->cc) && xdr_u_int(xdrs, &d->sn) && xdr_int(xdrs, &d->id[0]) &&
         xdr_int(xdrs, &d->id[1]) && xdr_int(xdrs, &d->spare);
}

bool_t xdr_upd_args(XDR* xdrs, UpdArgs* a) { return xdr_who(xdrs, &a->who) && xdr_data(xdrs, &a->data); }

bool_t xdr_status(XDR* xdrs, GetRes* r) {
  return xdr_int(xdrs, &r->errnum) && xdr_str(xdrs, &r->node) && xdr_str(xdrs, &r->misc);
}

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
  bool ok = st == RPC_SUCCESS && res.errnum == 0 && res.data.sn == setno;
  if (ok) count = res.data.cc;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_get_res), reinterpret_cast<char*>(&res));
  return ok;
}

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
