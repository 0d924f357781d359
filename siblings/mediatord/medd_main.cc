// rpc.mediatord: the mediator daemon stand-in.
//
//   rpc.mediatord [-f] [-d dir] [-c connections] [-a per-address] [-i idle-seconds]
//
// Keeps each set's mediator record and data record in a file of its own
// under dir (/var/lib/mediatord), on the node's disk, so that they survive
// restarts; registers its program with the node's rpcbind on TCP and serves
// one request at a time. Without -f it detaches. Connections: at most -c
// (128), -a from one address (32), none idle for more than -i seconds (30).
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <rpc/rpc.h>
#include <rpc/rpc_com.h>

#include "med_prot.h"
#include "medd.h"
#include "medd_store.h"
#include "rpc_serve.h"

extern "C" void med_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

namespace {

// Largest request accepted: a mediator record with its strings fits.
constexpr int kMaxRecord = 64 * 1024;

std::string entries_dir = medd::kDefaultDir;

int usage() {
  std::fprintf(stderr, "usage: rpc.mediatord [-f] [-d dir] [-c connections] [-a per-address] [-i idle-seconds]\n");
  return 2;
}

}  // namespace

const std::string &medd::dir() { return entries_dir; }

int main(int argc, char **argv) {
  bool foreground = false;
  rpcconn::ConnLimits limits;
  for (int c; (c = getopt(argc, argv, "fd:c:a:i:")) != -1;) {
    if (c == 'f') {
      foreground = true;
    } else if (c == 'd' && optarg[0] == '/') {
      entries_dir = optarg;
    } else if (rpcconn::limits_option(c, optarg, limits) != 1) {
      return usage();
    }
  }
  if (optind != argc) return usage();
  openlog("rpc.mediatord", LOG_PID, LOG_DAEMON);
  signal(SIGPIPE, SIG_IGN);
  if (!foreground && daemon(0, 0) != 0) {
    std::perror("rpc.mediatord: daemon");
    return 1;
  }
  int maxrec = kMaxRecord;
  (void)rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
  (void)rpcb_unset(MED_PROG, MED_VERS, nullptr);
  return rpcconn::serve("rpc.mediatord", MED_PROG, MED_VERS, med_prog_1, limits);
}
