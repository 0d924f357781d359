/* String routine and argument decoding of the node daemon protocol. */
#ifndef MDC_XDR_STR_H
#define MDC_XDR_STR_H

#include <rpc/rpc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As xdr_string, except that encoding a null pointer sends the empty string
 * (a vector's closing null, or a record field that was never set), and that
 * decoding refuses a string holding a NUL byte. */
bool_t mdc_xdr_string(XDR *xdrs, char **sp, u_int maxsize);

/* A request's arguments as the daemon decodes them; on failure what was
 * decoded before it is freed again. */
bool_t mdc_svc_getargs(SVCXPRT *xprt, xdrproc_t proc, void *argp);

#ifdef __cplusplus
}
#endif

#endif
