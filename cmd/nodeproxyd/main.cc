// rpc.nodeproxyd: serves the node daemon protocol, either started by hand
// or at boot (standalone: it daemonises and registers with the binder) or by
// a listener that hands over the service endpoint on descriptor 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nodeproxyd.h"

#include <rpc/rpc_com.h>

extern "C" void mdc_prog_1(struct svc_req* rqstp, SVCXPRT* transp);

namespace {

using nodeproxyd::log_error;

// A listener passes its endpoint as descriptor 0.
bool started_by_listener() {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Connections are read without blocking and their records are bounded, so
// that a slow or hostile client can neither stall the service loop nor make
// it buffer without limit.
void limit_connections() {
  int maxrec = kMaxRequestRecord;
  if (!rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec))
    log_error(nullptr, 0, "cannot limit the request size");
}

[[noreturn]] void serve() {
  svc_run();
  log_error(nullptr, 0, "svc_run returned");
  std::exit(1);
}

int run_standalone() {
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "cannot fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid > 0) return 0;

  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == 0) std::exit(1);
  if (close_range(0, rl.rlim_max == RLIM_INFINITY ? ~0U : static_cast<unsigned>(rl.rlim_max - 1), 0) != 0) {
    for (rlim_t fd = 0; fd < rl.rlim_max && fd < 65536; ++fd) close(static_cast<int>(fd));
  }
  int fd = open("/dev/null", O_RDWR);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  setsid();
  openlog(kDaemonName, LOG_PID, LOG_DAEMON);
  limit_connections();
  if (svc_create(mdc_prog_1, MDC_PROG, MDC_VERS, "circuit_n") == 0) {
    log_error(nullptr, 0, "unable to create (MDC_PROG, MDC_VERS) for circuit_n.");
    std::exit(1);
  }
  serve();
}

int run_from_listener() {
  openlog(kDaemonName, LOG_PID, LOG_DAEMON);
  netconfig* nconf = nullptr;
  if (const char* provider = std::getenv("NLSPROVIDER")) {
    nconf = getnetconfigent(provider);
    if (!nconf) log_error(nullptr, 0, "cannot get transport info");
  }
  limit_connections();
  SVCXPRT* transp = svc_tli_create(STDIN_FILENO, nconf, nullptr, 0, 0);
  if (!transp) {
    log_error(nullptr, 0, "cannot create server handle");
    std::exit(1);
  }
  if (!svc_reg(transp, MDC_PROG, MDC_VERS, mdc_prog_1, nullptr)) {
    log_error(nullptr, 0, "unable to register (MDC_PROG, MDC_VERS).");
    std::exit(1);
  }
  serve();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  return started_by_listener() ? run_from_listener() : run_standalone();
}
