// Asking and telling the node's RPC binder about the supervised service.
#include "rpcreg.h"

#include <rpc/rpc.h>

namespace svcsup {

bool registered(const RpcService& s) {
  netconfig* nconf = getnetconfigent("tcp");
  if (nconf == nullptr) return false;
  char buf[128];
  netbuf addr{};
  addr.buf = buf;
  addr.maxlen = sizeof buf;
  bool ok = rpcb_getaddr(s.prog, s.vers, nconf, &addr, "localhost") != 0;
  freenetconfigent(nconf);
  return ok;
}

bool unregister(const RpcService& s) { return rpcb_unset(s.prog, s.vers, nullptr) != 0; }

}  // namespace svcsup
