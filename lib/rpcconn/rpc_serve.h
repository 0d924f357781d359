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

// The connection options every daemon takes: -c connections, -a
// connections from one address, -i idle seconds, each 1 to 65536. 1 when
// option c is one of them and sets limits, 0 when c is another option, -1
// for a bad value.
int limits_option(int c, const char *arg, ConnLimits &limits);

// Registers prog/vers with this host's rpcbind on TCP and serves it; name
// is the daemon's, for its messages. Returns only on failure (after
// logging it), with the exit status.
int serve(const char *name, rpcprog_t prog, rpcvers_t vers, Dispatch dispatch, const ConnLimits &limits,
          Tick tick = nullptr);

}  // namespace rpcconn
