// The daemon's service loop: the sibling daemons' shared loop (rpc_serve.h)
// on the set daemon program.
#include "dgd.h"
#include "rpc_serve.h"

extern "C" void mdrpc_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

namespace dgd {

int serve(const rpcconn::ConnLimits &limits) {
  return rpcconn::serve("rpc.dgd", MDRPC_PROG, MDRPC_VERS, mdrpc_prog_1, limits);
}

}  // namespace dgd
