// Null-tolerant string encoding and argument decoding for the node daemon protocol.
#include "mdc_xdr_str.h"

extern "C" bool_t mdc_xdr_string(XDR* xdrs, char** sp, u_int maxsize) {
  if (xdrs->x_op == XDR_ENCODE && *sp == nullptr) {
    u_int empty = 0;
    return xdr_u_int(xdrs, &empty);
  }
  return xdr_string(xdrs, sp, maxsize);
}

extern "C" bool_t mdc_svc_getargs(SVCXPRT* xprt, xdrproc_t proc, void* argp) {
  if ((*xprt->xp_ops->xp_getargs)(xprt, proc, argp)) return TRUE;
  xdr_free(proc, argp);
  return FALSE;
}
