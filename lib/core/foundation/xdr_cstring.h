// The strings of the daemons' protocols: C strings on the wire.
#pragma once

#include <rpc/rpc.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// As xdr_string, except that encoding a null pointer sends the empty string,
// and that decoding refuses a string holding a NUL byte: it could not have
// come from a C string, and every reader would take it cut short at the NUL
// (an argument "a\0b" would arrive as "a").
inline bool_t md_xdr_cstring(XDR* xdrs, char** sp, u_int maxsize) {
  if (xdrs->x_op == XDR_ENCODE && *sp == nullptr) {
    u_int empty = 0;
    return xdr_u_int(xdrs, &empty);
  }
  if (xdrs->x_op != XDR_DECODE) return xdr_string(xdrs, sp, maxsize);
  u_int len = 0;
  if (!xdr_u_int(xdrs, &len) || len > maxsize || len == UINT_MAX) return FALSE;
  // Memory as xdr_string allocates it, so that xdr_free releases it.
  char* s = *sp != nullptr ? *sp : static_cast<char*>(std::malloc(len + 1));
  if (s == nullptr) return FALSE;
  if (!xdr_opaque(xdrs, s, len) || std::memchr(s, '\0', len) != nullptr) {
    if (*sp == nullptr) std::free(s);
    return FALSE;
  }
  s[len] = '\0';
  *sp = s;
  return TRUE;
}
