// Handles of the ownership and mediator daemons (sibling_rpc.h).
#include "sibling_rpc.h"


#include "rpc_connect.h"

namespace mdcore {

CLIENT *sibling_open(const SiblingProg &prog, const char *host, md_error_t *ep) {
  // A null or empty host means the local one.
  if (host == nullptr || host[0] == '\0') host = mynode();
  struct timeval create_tv = {prog.create_seconds, 0};
  CLIENT *clntp = rpcconn_create(host, prog.prog, prog.vers, &create_tv);
  if (clntp == nullptr) {
    // Quiet mode suppresses only the printed message for an unregistered program; ep receives the
    // error either way.
    if (!(prog.quiet_unregistered && rpc_createerr.cf_stat == RPC_PROGNOTREGISTERED))
      clnt_pcreateerror(host);
    mdrpccreateerror(ep, host, prog.create_context);
    return nullptr;
  }
  // The handle's existing credentials are destroyed before being replaced, or they would leak.
  if (clntp->cl_auth != nullptr) auth_destroy(clntp->cl_auth);
  clntp->cl_auth = authunix_create_default();
  (void)rpcconn_bound_replies(clntp, prog.max_reply);
  // create_seconds limits only the connection; this sets the total timeout for later calls on the
  // handle.
  struct timeval tv = {prog.total_seconds, 0};
  if (!clnt_control(clntp, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv))) {
    mdrpcerror(ep, clntp, host, prog.timeout_context);
    sibling_close(clntp);
    return nullptr;
  }
  return clntp;
}

void sibling_close(CLIENT *clntp) {
  if (clntp == nullptr) return;
  // clnt_destroy does not free the credentials, so they go first, while the handle can still be
  // read.
  if (clntp->cl_auth != nullptr) auth_destroy(clntp->cl_auth);
  clnt_destroy(clntp);
}

}  // namespace mdcore
