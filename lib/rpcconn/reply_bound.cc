// A bound on the size of the replies a client handle decodes.
//
// The library reads a reply's record as its result routine asks for bytes,
// with no limit of its own, so a peer decides how much this process
// allocates. The handle's call operation is replaced by one that runs the
// caller's result routine on a counting view of the reply stream: every
// byte the routine takes is counted, and past the bound the stream reports
// its end, so the call fails with RPC_CANTDECODERES and what was decoded
// can be freed as after any failed decode.
#include <new>
#include <type_traits>

#include "rpc_connect.h"

namespace {

using xdr_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
using clnt_ops_t = std::remove_pointer_t<decltype(CLIENT::cl_ops)>;

// The handle's replaced operations, first so that cl_ops leads back here.
struct Bounded {
  clnt_ops_t ops;
  clnt_ops_t *orig;
  u_int limit;
  bool overflowed;
};

// The call in progress (handles are used by one thread at a time; a
// nested call on another handle saves and restores it).
struct Active {
  Bounded *b;
  xdrproc_t results;
  u_int used;
  const xdr_ops_t *stream_ops;
};
thread_local Active *active = nullptr;

Active *of(XDR *xdrs) { return reinterpret_cast<Active *>(xdrs->x_public); }

bool take(XDR *xdrs, u_int n) {
  Active *a = of(xdrs);
  if (n > a->b->limit - a->used) {
    a->b->overflowed = true;
    return false;
  }
  a->used += n;
  return true;
}

bool_t counted_getlong(XDR *xdrs, long *lp) { return take(xdrs, 4) && of(xdrs)->stream_ops->x_getlong(xdrs, lp); }

bool_t counted_getbytes(XDR *xdrs, char *p, u_int n) {
  return take(xdrs, n) && of(xdrs)->stream_ops->x_getbytes(xdrs, p, n);
}

// No direct view of the buffer: decoders then take each unit through the
// counted reads.
int32_t *no_inline(XDR *, u_int) { return nullptr; }

u_int counted_getpos(XDR *xdrs) { return of(xdrs)->stream_ops->x_getpostn(xdrs); }

bool_t no_setpos(XDR *, u_int) { return FALSE; }

bool_t counted_control(XDR *xdrs, int req, void *info) {
  const xdr_ops_t *ops = of(xdrs)->stream_ops;
  return ops->x_control != nullptr ? ops->x_control(xdrs, req, info) : FALSE;
}

xdr_ops_t counting_ops() {
  xdr_ops_t ops{};
  ops.x_getlong = counted_getlong;
  ops.x_getbytes = counted_getbytes;
  ops.x_getpostn = counted_getpos;
  ops.x_setpostn = no_setpos;
  ops.x_inline = no_inline;
  ops.x_control = counted_control;
  return ops;
}
const xdr_ops_t kCounting = counting_ops();

// Runs the caller's result routine on the counting view; the stream's own
// operations and user data are back in place afterwards.
bool_t counted_results(XDR *xdrs, void *resp) {
  Active *a = active;
  if (a == nullptr || xdrs->x_op != XDR_DECODE) return FALSE;
  char *saved_public = xdrs->x_public;
  a->stream_ops = xdrs->x_ops;
  xdrs->x_public = reinterpret_cast<char *>(a);
  xdrs->x_ops = &kCounting;
  bool_t ok = (*a->results)(xdrs, resp);
  xdrs->x_ops = a->stream_ops;
  xdrs->x_public = saved_public;
  return ok;
}

Bounded *bounded_of(CLIENT *cl);

enum clnt_stat bounded_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t xres, void *resp,
                            struct timeval timeout) {
  Bounded *b = bounded_of(cl);
  b->overflowed = false;
  Active a{b, xres, 0, nullptr};
  Active *outer = active;
  active = &a;
  enum clnt_stat st = b->orig->cl_call(cl, proc, xargs, argsp, reinterpret_cast<xdrproc_t>(counted_results), resp,
                                       timeout);
  active = outer;
  return st;
}

void bounded_destroy(CLIENT *cl) {
  Bounded *b = bounded_of(cl);
  cl->cl_ops = b->orig;
  delete b;
  clnt_destroy(cl);
}

Bounded *bounded_of(CLIENT *cl) {
  if (cl == nullptr || cl->cl_ops == nullptr || cl->cl_ops->cl_call != bounded_call) return nullptr;
  return reinterpret_cast<Bounded *>(cl->cl_ops);
}

}  // namespace

extern "C" {

int rpcconn_bound_replies(CLIENT *cl, u_int max_bytes) {
  if (cl == nullptr || cl->cl_ops == nullptr) return -1;
  if (Bounded *b = bounded_of(cl)) {
    b->limit = max_bytes;
    return 0;
  }
  auto *b = new (std::nothrow) Bounded{*cl->cl_ops, cl->cl_ops, max_bytes, false};
  if (b == nullptr) return -1;
  b->ops.cl_call = bounded_call;
  b->ops.cl_destroy = bounded_destroy;
  cl->cl_ops = &b->ops;
  return 0;
}

int rpcconn_reply_overflowed(CLIENT *cl) {
  Bounded *b = bounded_of(cl);
  return b != nullptr && b->overflowed ? 1 : 0;
}

}  // extern "C"
