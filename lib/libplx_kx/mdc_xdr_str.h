/* String routine of the node daemon protocol's XDR code. */
#ifndef MDC_XDR_STR_H
#define MDC_XDR_STR_H

#include <rpc/rpc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As xdr_string, except that encoding a null pointer sends the empty string
 * (a vector's closing null, or a record field that was never set). */
bool_t mdc_xdr_string(XDR *xdrs, char **sp, u_int maxsize);

#ifdef __cplusplus
}
#endif

#endif
