// The daemon's registration with the node's RPC binder, as the supervisor
// sees it.
#pragma once

namespace svcsup {

struct RpcService {
  unsigned long prog = 0;
  unsigned long vers = 0;
  bool any() const { return prog != 0; }
};

// True when the binder on this node has an address for the service on TCP.
bool registered(const RpcService& s);

// Removes every registration of the service (all transports): what a daemon
// that died left behind points at nothing. True when the binder took it.
bool unregister(const RpcService& s);

}  // namespace svcsup
