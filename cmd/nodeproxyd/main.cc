// rpc.nodeproxyd: serves the node daemon protocol, either started by hand
// or at boot (standalone: it daemonises, opens its endpoints and registers
// them with the binder) or by a listener that hands over the service
// endpoint on descriptor 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <netconfig.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nodeproxyd.h"

namespace {

using nodeproxyd::Endpoint;
using nodeproxyd::log_error;

// A listener passes its endpoint as descriptor 0.
bool started_by_listener() {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

const char* netid_of_family(int family) {
  if (family == AF_INET) return "tcp";
  if (family == AF_INET6) return "tcp6";
  return nullptr;
}

// A listening socket for one connection-oriented transport, bound as the
// RPC library binds its own (a reserved port when one is free) and
// registered with the binder; -1 when either fails.
int open_endpoint(netconfig* nc, int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (bindresvport_sa(fd, nullptr) != 0) {
    addr.ss_family = static_cast<sa_family_t>(family);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0) {
      close(fd);
      return -1;
    }
  }
  netbuf nb{};
  if (listen(fd, SOMAXCONN) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  nb.buf = &addr;
  nb.len = nb.maxlen = len;
  if (!rpcb_set(MDC_PROG, MDC_VERS, nc, &nb)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One endpoint per visible connection-oriented inet transport, as the
// nettype "circuit_n" selects them.
std::vector<Endpoint> open_circuit_endpoints() {
  std::vector<Endpoint> eps;
  void* h = setnetconfig();
  while (netconfig* nc = h ? getnetconfig(h) : nullptr) {
    if (!(nc->nc_flag & NC_VISIBLE) || (nc->nc_semantics != NC_TPI_COTS && nc->nc_semantics != NC_TPI_COTS_ORD))
      continue;
    int family = std::strcmp(nc->nc_protofmly, NC_INET) == 0 ? AF_INET
                 : std::strcmp(nc->nc_protofmly, NC_INET6) == 0 ? AF_INET6
                                                                 : AF_UNSPEC;
    if (family == AF_UNSPEC) continue;
    int fd = open_endpoint(nc, family);
    if (fd >= 0) eps.push_back({fd, true, netid_of_family(family)});
  }
  if (h) endnetconfig(h);
  return eps;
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
  std::vector<Endpoint> eps = open_circuit_endpoints();
  if (eps.empty()) {
    log_error(nullptr, 0, "unable to create (MDC_PROG, MDC_VERS) for circuit_n.");
    std::exit(1);
  }
  nodeproxyd::serve(std::move(eps));
}

int run_from_listener() {
  openlog(kDaemonName, LOG_PID, LOG_DAEMON);
  const char* netid = nullptr;
  if (const char* provider = std::getenv("NLSPROVIDER")) {
    if (netconfig* nconf = getnetconfigent(provider)) {
      netid = netid_of_family(std::strcmp(nconf->nc_protofmly, NC_INET6) == 0 ? AF_INET6 : AF_INET);
      freenetconfigent(nconf);
    } else {
      log_error(nullptr, 0, "cannot get transport info");
    }
  }
  // The endpoint is either still listening or one connection already made.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int listening = 0;
  socklen_t optlen = sizeof listening;
  if (getsockname(STDIN_FILENO, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !netid_of_family(addr.ss_family) ||
      getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0) {
    log_error(nullptr, 0, "cannot create server handle");
    std::exit(1);
  }
  if (!netid) netid = netid_of_family(addr.ss_family);
  nodeproxyd::serve({{STDIN_FILENO, listening != 0, netid}});
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  return started_by_listener() ? run_from_listener() : run_standalone();
}
