// Null-tolerant string encoding for the node daemon protocol.
#include "mdc_xdr_str.h"

extern "C" bool_t mdc_xdr_string(XDR* xdrs, char** sp, u_int maxsize) {
  if (xdrs->x_op == XDR_ENCODE && *sp == nullptr) {
    u_int empty = 0;
    return xdr_u_int(xdrs, &empty);
  }
  return xdr_string(xdrs, sp, maxsize);
}
