// The daemon's procedures: the plug-in binding at the first request that
// needs it, the request prologue (credentials, peer, signal handling) and
// the three procedures of the node daemon protocol.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "mdc_errors.h"
#include "nodeproxyd.h"
#include "plxkx_binding.h"

namespace nodeproxyd {
namespace {

bool g_bound = false;
bool g_prologue_done = false;

// True when the plug-in is bound for this request. A failed binding leaves
// the stubs in place, which later requests then use.
bool bind_plugin() {
  if (!g_bound && plxkx_bind_library() == 0) g_bound = true;
  return g_bound;
}

void on_fatal_signal(int sig) {
  const char* what = sigdescr_np(sig);
  if (what) syslog(LOG_ERR, "%s", what);
  else syslog(LOG_ERR, "unknown signal %d", sig);
  signal(sig, SIG_DFL);
  if (kill(getpid(), sig) != 0) {
    log_error(nullptr, errno, "kill(getpid())");
    log_error(nullptr, 0, "exiting with %d\n", -sig);
    _exit(-sig);
  }
}

// SIGPIPE is left ignored: a client that hangs up before its reply is read
// must not take the daemon down with it.
int install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGINT, SIGABRT, SIGBUS, SIGSEGV, SIGTERM})
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  if (signal(SIGALRM, SIG_IGN) == SIG_ERR) return errno;
  return 0;
}

// The checks every privileged request passes. Returns false when an error
// reply was sent and no result is to be sent; otherwise result is either
// still clear (go on) or holds the refusal to answer with.
bool prologue(svc_req* rq, mdc_err_t* result) {
  clear_record(result);
  if (rq->rq_cred.oa_flavor != AUTH_SYS) {
    svcerr_weakauth(rq->rq_xprt);
    return false;
  }
  if (const char* why = refuse_reason(rq)) {
    syslog(LOG_NOTICE, "request refused: %s", why);
    set_record(result, EACCES, kDaemonName, -1);
    return true;
  }
  if (!g_prologue_done) {
    if (int err = install_signal_handlers()) {
      set_record(result, err, "sigset", -1);
      return true;
    }
    closelog();
    openlog(kDaemonName, LOG_CONS, LOG_DAEMON);
    g_prologue_done = true;
  }
  return true;
}

bool refused(const mdc_err_t* result) { return result->err_number != 0; }

}  // namespace
}  // namespace nodeproxyd

using namespace nodeproxyd;

extern "C" bool_t mdc_null_1_svc(void*, mdc_bind_res_t* res, svc_req*) {
  std::memset(res, 0, sizeof *res);
  return TRUE;
}

extern "C" bool_t mdc_bind_devs_1_svc(void*, mdc_bind_res_t* res, svc_req* rq) {
  std::memset(res, 0, sizeof *res);
  if (!bind_plugin()) {
    // Without the plug-in this host counts as outside the cluster.
    set_record(&res->status, MDC_ENOTCLUSTER, mdc_errmsg_text(MDC_ENOTCLUSTER), MDC_ENOTCLUSTER);
    return TRUE;
  }
  if (!prologue(rq, &res->status)) return FALSE;
  if (refused(&res->status)) return TRUE;
  int rc = plxkx_binddevs();
  set_record(&res->status, rc, mdc_errmsg_text(rc), rc);
  return TRUE;
}

extern "C" bool_t mdc_proxy_1_svc(mdcrpc_proxy_args_t* args, mdc_bind_res_t* res, svc_req* rq) {
  std::memset(res, 0, sizeof *res);
  if (!bind_plugin()) {
    set_record(&res->status, MDC_EEXITCODE, mdc_errmsg_text(MDC_EEXITCODE), -2);
    return TRUE;
  }
  if (!prologue(rq, &res->status)) return FALSE;
  if (refused(&res->status)) return TRUE;
  // Answered when the command is done; until then the daemon serves others.
  auto* caller = static_cast<Connection*>(rq->rq_xprt->xp_p1);
  if (!start_proxied(args, caller, &res->status)) return TRUE;
  caller->serving = true;
  return FALSE;
}

extern "C" int mdc_prog_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}
