// The baseline server: rpcgen's dispatcher for the minimal program on the
// same transports as the node daemon. Goes to the background once it is
// registered.
#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdio>

#include "minimal_prot.h"

extern "C" void minimal_prog_1(struct svc_req* rqstp, SVCXPRT* transp);

extern "C" bool_t minimal_null_1_svc(void*, void*, svc_req*) { return TRUE; }

extern "C" int minimal_prog_1_freeresult(SVCXPRT*, xdrproc_t, caddr_t) { return 1; }

int main() {
  if (svc_create(minimal_prog_1, MINIMAL_PROG, MINIMAL_VERS, "circuit_n") == 0) {
    std::fprintf(stderr, "minimal_server: cannot create the service\n");
    return 1;
  }
  pid_t pid = fork();
  if (pid != 0) return pid < 0 ? 1 : 0;
  setsid();
  svc_run();
  return 1;
}
