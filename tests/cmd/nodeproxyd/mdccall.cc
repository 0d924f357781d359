// mdccall: a raw client of the node daemon protocol for tests.
//
//   mdccall [-a sys|none] [-u UID] [-U] [-p PROC] [-t SECONDS] [-n COUNT] HOST [PROGRAM [ARG...]]
//
// Calls procedure PROC (default: 2 when a program is given, else 0) of the
// node daemon on HOST. -a picks the credential flavour, -u the user id the
// AUTH_SYS credentials claim (default: the caller's), -U binds the client to
// an unprivileged source port even when run as root, -t sets the call's
// time-out (default 60; 0 sends the call and hangs up without waiting for
// the reply, printing "sent"). A proxied program gets
// the environment "PATH=/usr/bin:/bin" only. -n makes the call COUNT times,
// each on a new connection, stops at the first failure and reports
// "calls=N max_ms=M mean_ms=A" on standard error.
//
// Prints "err_number=N", "exit_status=N", "host=H" and "text=T" lines and
// exits 0, or prints "rpc: <error>" and exits 2 (3 on a usage error).
#include <arpa/inet.h>
#include <netdb.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdc_prot.h"

namespace {

// Casts an XDR routine to the library's generic routine type.
template <typename F>
xdrproc_t xdrproc(F* fn) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(fn));
}

int usage() {
  std::fprintf(stderr, "usage: mdccall [-a sys|none] [-u UID] [-U] [-p PROC] [-t SECONDS] HOST [PROGRAM [ARG...]]\n");
  return 3;
}

// A connected client whose source port is not privileged.
CLIENT* unprivileged_client(const char* host) {
  netconfig* nconf = getnetconfigent("tcp");
  if (!nconf) return nullptr;
  netbuf svcaddr{};
  sockaddr_storage ss{};
  svcaddr.buf = &ss;
  svcaddr.maxlen = sizeof ss;
  CLIENT* cl = nullptr;
  int fd = -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 gives an ephemeral port, which is never a reserved one.
  if (rpcb_getaddr(MDC_PROG, MDC_VERS, nconf, &svcaddr, host) && (fd = socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      connect(fd, static_cast<sockaddr*>(svcaddr.buf), svcaddr.len) == 0)
    cl = clnt_tli_create(fd, nconf, &svcaddr, MDC_PROG, MDC_VERS, 0, 0);
  if (cl) {
    clnt_control(cl, CLSET_FD_CLOSE, nullptr);
  } else if (fd >= 0) {
    close(fd);
  }
  freenetconfigent(nconf);
  return cl;
}

// The handle does not own its credentials: they go first.
void destroy_client(CLIENT* cl) {
  auth_destroy(cl->cl_auth);
  clnt_destroy(cl);
}

}  // namespace

struct Options {
  std::string flavour = "sys";
  long uid = static_cast<long>(geteuid());
  bool unprivileged = false;
  long proc = -1;
  long wait_seconds = 60;
};

int call_once(const Options& o, const char* host, int argc, char** argv) {
  const std::string& flavour = o.flavour;
  const long uid = o.uid, proc = o.proc, wait_seconds = o.wait_seconds;
  const bool unprivileged = o.unprivileged;

  timeval create_timeout{25, 0};
  CLIENT* cl = unprivileged ? unprivileged_client(host)
                            : clnt_create_timed(host, MDC_PROG, MDC_VERS, "tcp", &create_timeout);
  if (!cl) {
    std::printf("rpc: %s\n", clnt_spcreateerror(host));
    return 2;
  }
  auth_destroy(cl->cl_auth);
  if (flavour == "none") {
    cl->cl_auth = authnone_create();
  } else {
    gid_t gid = 0;
    cl->cl_auth = authunix_create(const_cast<char*>("mdccall"), static_cast<uid_t>(uid), gid, 0, nullptr);
  }

  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* env[] = {path_env, nullptr};
  mdcrpc_proxy_args_t pargs{};
  pargs.args.args_len = static_cast<u_int>(args.size());
  pargs.args.args_val = args.data();
  pargs.env.env_len = 2;
  pargs.env.env_val = env;

  mdc_bind_res_t res{};
  timeval timeout{wait_seconds, 0};
  xdrproc_t argproc = proc == mdc_proxy ? xdrproc(xdr_mdcrpc_proxy_args_t) : xdrproc(xdr_void);
  clnt_stat st = clnt_call(cl, static_cast<rpcproc_t>(proc), argproc, reinterpret_cast<char*>(&pargs),
                           xdrproc(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res),
                           timeout);
  if (wait_seconds == 0 && st == RPC_TIMEDOUT) {
    std::printf("sent\n");
    destroy_client(cl);
    return 0;
  }
  if (st != RPC_SUCCESS) {
    std::printf("rpc: %s\n", clnt_sperror(cl, host));
    destroy_client(cl);
    return 2;
  }
  std::printf("err_number=%d\nexit_status=%d\nhost=%s\ntext=%s\n", res.status.err_number,
              res.status.exit_status, res.status.host ? res.status.host : "",
              res.status.text ? res.status.text : "");
  xdr_free(xdrproc(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
  destroy_client(cl);
  return 0;
}

int main(int argc, char** argv) {
  Options o;
  long count = 1;
  int opt;
  while ((opt = getopt(argc, argv, "+a:u:Up:t:n:")) != -1) {
    switch (opt) {
      case 'a': o.flavour = optarg; break;
      case 'u': o.uid = std::strtol(optarg, nullptr, 10); break;
      case 'U': o.unprivileged = true; break;
      case 'p': o.proc = std::strtol(optarg, nullptr, 10); break;
      case 't': o.wait_seconds = std::strtol(optarg, nullptr, 10); break;
      case 'n': count = std::strtol(optarg, nullptr, 10); break;
      default: return usage();
    }
  }
  if (optind >= argc || (o.flavour != "sys" && o.flavour != "none") || count < 1 || count > 100000) return usage();
  const char* host = argv[optind++];
  if (o.proc < 0) o.proc = optind < argc ? mdc_proxy : mdc_null;
  using Clock = std::chrono::steady_clock;
  double max_ms = 0, total_ms = 0;
  long done = 0;
  int rc = 0;
  while (done < count && rc == 0) {
    auto t0 = Clock::now();
    rc = call_once(o, host, argc - optind, argv + optind);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (rc == 0) ++done, total_ms += ms, max_ms = ms > max_ms ? ms : max_ms;
    std::fflush(stdout);
  }
  if (count > 1) std::fprintf(stderr, "calls=%ld max_ms=%.1f mean_ms=%.1f\n", done, max_ms, done ? total_ms / done : 0.0);
  return rc;
}
