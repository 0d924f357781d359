// The service loop of the sibling daemons: the RPC library's own
// connection handling (whole records read without blocking, then
// dispatched), with the connections kept within bounds.
#pragma once

#include <rpc/rpc.h>

#include <functional>

#include "conn_limits.h"

namespace rpcconn {

using Dispatch = void (*)(struct svc_req *, SVCXPRT *);

// Called between turns of the loop; returns how long the loop may sleep
// before calling it again.
using Tick = std::function<Clock::duration()>;

// Registers prog/vers with this host's rpcbind on TCP and serves it; name
// is the daemon's, for its messages. Returns only on failure (after
// logging it), with the exit status.
int serve(const char *name, rpcprog_t prog, rpcvers_t vers, Dispatch dispatch, const ConnLimits &limits,
          Tick tick = nullptr);

}  // namespace rpcconn
