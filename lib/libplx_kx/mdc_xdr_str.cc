// Null-tolerant string encoding and argument decoding for the node daemon protocol.
#include "mdc_xdr_str.h"

#include "xdr_cstring.h"

extern "C" bool_t mdc_xdr_string(XDR* xdrs, char** sp, u_int maxsize) { return md_xdr_cstring(xdrs, sp, maxsize); }

extern "C" bool_t mdc_svc_getargs(SVCXPRT* xprt, xdrproc_t proc, void* argp) {
  if ((*xprt->xp_ops->xp_getargs)(xprt, proc, argp)) return TRUE;
  xdr_free(proc, argp);
  return FALSE;
}
