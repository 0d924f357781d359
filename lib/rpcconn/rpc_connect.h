// TCP client handles whose creation, address lookup and connect included,
// is bounded by one time-out.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>

#ifdef __cplusplus
extern "C" {
#endif

// Looks up prog/vers on host's binder and connects to it, all within
// *timeout. Returns a handle that owns its socket, or NULL with
// rpc_createerr set: RPC_UNKNOWNHOST, RPC_PROGNOTREGISTERED, RPC_TIMEDOUT,
// RPC_SYSTEMERROR (with errno, e.g. a refused connect) or RPC_RPCBFAILURE
// (the binder's call failed otherwise; its error in cf_error). As root the
// socket is bound to a reserved port first, as peers that trust privileged
// callers expect; when none is free the creation fails (RPC_SYSTEMERROR,
// EADDRINUSE) and rpcconn_out_of_reserved_ports says so. Such a socket is
// reset when the handle is destroyed, so that its port is free again at
// once. The handle carries no credentials of its own (AUTH_NONE).
CLIENT *rpcconn_create(const char *host, rpcprog_t prog, rpcvers_t vers, const struct timeval *timeout);

// The same for a service whose address is known: no binder is asked.
CLIENT *rpcconn_create_addr(const struct sockaddr_in *addr, rpcprog_t prog, rpcvers_t vers,
                            const struct timeval *timeout);

// 1 when this thread's last creation failed because every reserved port
// was taken, else 0.
int rpcconn_out_of_reserved_ports(void);

// Bounds the replies decoded through cl: a call whose results would take
// more than max_bytes of the reply fails with RPC_CANTDECODERES and
// rpcconn_reply_overflowed(cl) says so until the next call. The bound stays
// with the handle until it is destroyed; a second call changes it. 0, or -1
// when cl cannot be bounded.
int rpcconn_bound_replies(CLIENT *cl, u_int max_bytes);
int rpcconn_reply_overflowed(CLIENT *cl);

#ifdef __cplusplus
}
#endif
