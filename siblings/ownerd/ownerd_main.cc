// ownerd: the ownership daemon stand-in.
//
//   ownerd [-f] [-c connections] [-a per-address] [-i idle-seconds]
//
// Takes, releases and reports this node's reservations of drives on the
// simulated disks, renews the ones it holds and applies a set's failfast
// mode when one is lost, and lists the drives under a root path. Registers
// its program with the node's rpcbind on TCP and serves one request at a
// time. Without -f it detaches. Connections: at most -c (64), -a from one
// address (32), none idle for more than -i seconds (30).
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <rpc/rpc.h>
#include <rpc/rpc_com.h>

#include "ownerd.h"
#include "rpc_serve.h"

extern "C" void mhd_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

namespace {

// Largest request accepted: a set of thousands of drives fits.
constexpr int kMaxRecord = 1024 * 1024;

int usage() {
  std::fprintf(stderr, "usage: ownerd [-f] [-c connections] [-a per-address] [-i idle-seconds]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool foreground = false;
  rpcconn::ConnLimits limits;
  limits.total = 64;
  for (int c; (c = getopt(argc, argv, "fc:a:i:")) != -1;) {
    if (c == 'f') {
      foreground = true;
    } else if (rpcconn::limits_option(c, optarg, limits) != 1) {
      return usage();
    }
  }
  if (optind != argc) return usage();
  openlog("ownerd", LOG_PID, LOG_DAEMON);
  signal(SIGPIPE, SIG_IGN);
  if (!foreground && daemon(0, 0) != 0) {
    std::perror("ownerd: daemon");
    return 1;
  }
  int maxrec = kMaxRecord;
  (void)rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
  (void)rpcb_unset(MHD_PROG, MHD_VERS, nullptr);
  return rpcconn::serve("ownerd", MHD_PROG, MHD_VERS, mhd_prog_1, limits, ownerd::renew);
}
