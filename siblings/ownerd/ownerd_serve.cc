// The ownership daemon's procedures. Each request passes the gate first:
// only root on this node may take or give up this node's reservations.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "ownerd.h"

namespace ownerd {

namespace {

bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
  if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
  auto pa = reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr;
  auto pb = reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
  return pa == pb || ntohl(pa) >> 24 == 127;
}

}  // namespace

// On a refusal with a request present, the RPC error has already been sent from here, so the
// procedures return FALSE to keep a second reply from going out.
bool admitted(struct svc_req *rqstp) {
  if (rqstp == nullptr) return false;
  SVCXPRT *xprt = rqstp->rq_xprt;
  // The caller's credentials: UNIX, uid 0.
  if (rqstp->rq_cred.oa_flavor != AUTH_SYS || rqstp->rq_clntcred == nullptr ||
      static_cast<const authsys_parms *>(static_cast<const void *>(rqstp->rq_clntcred))->aup_uid != 0) {
    svcerr_weakauth(xprt);
    return false;
  }
  // The caller: a process of this node, which reaches the daemon from one
  // of the node's own addresses.
  int fd = xprt->xp_fd;
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 || !same_host(local, peer)) {
    svcerr_auth(xprt, AUTH_REJECTEDCRED);
    return false;
  }
  return true;
}

}  // namespace ownerd

extern "C" {

bool_t mhd_null_1_svc(void *, void *, struct svc_req *) { return TRUE; }

bool_t mhd_tkown_1_svc(mhd_tkown_args_t *argp, mhd_error_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!ownerd::admitted(rqstp)) return FALSE;
  // A drive that can't be reserved is reported in res->errnum; the RPC itself still succeeds.
  ownerd::take(*argp, res);
  return TRUE;
}

bool_t mhd_relown_1_svc(mhd_relown_args_t *argp, mhd_error_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!ownerd::admitted(rqstp)) return FALSE;
  ownerd::release(*argp, res);
  return TRUE;
}

bool_t mhd_status_1_svc(mhd_status_args_t *argp, mhd_status_res_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!ownerd::admitted(rqstp)) return FALSE;
  std::vector<ownerd::DriveAnswer> answers = ownerd::status(argp->set);
  // The extra element keeps the size above zero for a set without drives, where calloc may return
  // null and look like ENOMEM.
  auto *v = static_cast<mhd_drive_status_t *>(std::calloc(answers.size() + 1, sizeof(mhd_drive_status_t)));
  if (v == nullptr) {
    res->status.errnum = ENOMEM;
    return TRUE;
  }
  res->results.results_val = v;
  for (const ownerd::DriveAnswer &a : answers) {
    mhd_drive_status_t &r = v[res->results.results_len++];
    r.drive = strdup(a.drive.c_str());
    r.errnum = a.errnum;
  }
  return TRUE;
}

bool_t mhd_list_1_svc(mhd_list_args_t *argp, mhd_list_res_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!ownerd::admitted(rqstp)) return FALSE;
  int rc = ownerd::list(argp->path, argp->flags, &res->results);
  if (rc != 0) {
    // The list can fail with ENOMEM after filling some entries. Those are freed here, and the
    // zeroing below keeps mhd_prog_1_freeresult from freeing them again.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_drive_info_list_t), reinterpret_cast<char *>(&res->results));
    std::memset(&res->results, 0, sizeof res->results);
    res->status.errnum = rc;
    // Must match kDefaultRoot in ownerd_list.cc, the root listed when the path is null or empty.
    res->status.name = strdup(argp->path != nullptr && argp->path[0] != '\0' ? argp->path : "/dev/rdsk");
  }
  return TRUE;
}

// Frees whatever the result points to, so the procedures fill it with heap copies.
int mhd_prog_1_freeresult(SVCXPRT *, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

}  // extern "C"
