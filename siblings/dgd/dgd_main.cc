// rpc.dgd: the set daemon stand-in.
//
//   rpc.dgd [-f] [-c connections] [-a per-address] [-i idle-seconds]
//
// Reads this host's set and drive records, validates them once, registers
// the set daemon program with the host's rpcbind on TCP and serves one
// request at a time. Without -f it detaches and runs in the background.
// It keeps at most -c connections (128), -a of them from one address (32),
// and closes a connection idle for -i seconds (30; longer than the 20
// seconds for which the library's clients reuse a connection).
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rpc/rpc.h>
#include <rpc/rpc_com.h>

#include "dgd.h"
#include "rpc_serve.h"
#include "meta_base.h"
#include "plxkx_binding.h"

namespace {

// Largest request record accepted; a longer one closes the connection.
// Requests are read whole before they are decoded, so a client that sends
// part of one cannot stall the daemon, as long as the part fits a
// connection's first buffer (64 KiB): the library's reader spins on a
// longer partial request.
constexpr int kMaxRecord = 256 * 1024;

int usage() {
  std::fprintf(stderr, "usage: rpc.dgd [-f] [-c connections] [-a per-address] [-i idle-seconds]\n");
  return 2;
}

void fail(md_error_t *ep, const char *what) {
  mde_perror(ep, "%s", what);
  mdclrerror(ep);
}

}  // namespace

extern "C" int mdrpc_prog_1_freeresult(SVCXPRT *, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

int main(int argc, char **argv) {
  bool foreground = false;
  rpcconn::ConnLimits limits;
  for (int c; (c = getopt(argc, argv, "fc:a:i:")) != -1;) {
    if (c == 'f') {
      foreground = true;
    } else if (rpcconn::limits_option(c, optarg, limits) != 1) {
      return usage();
    }
  }
  if (optind != argc) return usage();

  md_in_daemon = 1;
  md_error_t status = mdnullerror;
  if (md_init_daemon("rpc.dgd", &status) != 0) {
    fail(&status, "");
    return 1;
  }
  // A client that goes away while its answer is written must not end the
  // daemon.
  signal(SIGPIPE, SIG_IGN);
  (void)plxkx_bind_library();

  // Without a database of the local set there are no records yet; every
  // request tries again, so the daemon serves once replicas are added.
  if (dgd::records_ready(&status) != 0) fail(&status, "reading the set records");

  if (!foreground) {
    pid_t pid = md_daemonize(nullptr, &status);
    if (pid < 0) {
      fail(&status, "");
      return 1;
    }
    if (pid > 0) return 0;
  }

  int maxrec = kMaxRecord;
  (void)rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
  (void)rpcb_unset(MDRPC_PROG, MDRPC_VERS, nullptr);
  return dgd::serve(limits);
}
