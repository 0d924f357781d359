// One-shot client handles of the ownership and mediator daemons, and the
// call through them. Unlike the set daemon's, these handles are not cached:
// each call opens its own, as the daemons are asked a few times per
// operation at most.
#pragma once

#include <rpc/rpc.h>

#include <cstring>

#include "meta_base.h"
#include "rpc_wait.h"
#include "sigpipe_held.h"

namespace mdcore {

// How to open a handle of one daemon.
struct SiblingProg {
  rpcprog_t prog;
  rpcvers_t vers;
  long create_seconds;   // binder query and connect
  long total_seconds;    // every call on the handle
  u_int max_reply;       // bytes of a reply decoded at most
  const char *create_context;   // of a failed create
  const char *timeout_context;  // of a failed time-out setting
  bool quiet_unregistered;      // print no create error when the program is not registered
};

// A handle for host (none or "": this node) with UNIX credentials, or none
// with ep filled (the create error also printed to standard error).
CLIENT *sibling_open(const SiblingProg &prog, const char *host, md_error_t *ep);
void sibling_close(CLIENT *clntp);

template <typename T>
void zero(T &v) {
  std::memset(static_cast<void *>(&v), 0, sizeof v);
}

// The call itself: SIGPIPE held, the wait open to SIGINT and SIGTERM. An
// RPC failure is recorded with host and context; 0 or -1.
template <typename Arg, typename Res>
int sibling_call(CLIENT *clntp, const char *host, const char *context,
                 enum clnt_stat (*stub)(Arg *, Res *, CLIENT *), Arg *argp, Res *resp, md_error_t *ep) {
  SigpipeHeld held;
  enum clnt_stat st;
  int sig;
  {
    RpcWait wait(clntp);
    st = stub(argp, resp, clntp);
    sig = wait.end();
  }
  int rval = 0;
  if (st != RPC_SUCCESS) rval = mdrpcerror(ep, clntp, host, context);
  if (sig != 0) rpc_interrupted(ep);
  return rval;
}

}  // namespace mdcore
