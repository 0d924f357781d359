// The mediator daemon's procedures: each set's mediator record and data
// record, from and to the node's disk. Only root may ask; an update is
// refused unless its record is about the set the request names and, for a
// mediator record, holds its magic, revision and checksum. A damaged file
// answers reads with what is wrong with it and is replaced by the next
// update.
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "med_prot.h"
#include "medd.h"
#include "medd_store.h"
#include "meta_base.h"

namespace {

bool admitted(struct svc_req *rqstp) {
  if (rqstp == nullptr) return false;
  if (rqstp->rq_cred.oa_flavor != AUTH_SYS || rqstp->rq_clntcred == nullptr ||
      static_cast<const authsys_parms *>(static_cast<const void *>(rqstp->rq_clntcred))->aup_uid != 0) {
    svcerr_weakauth(rqstp->rq_xprt);
    return false;
  }
  return true;
}

void answer(med_err_t *e, int errnum, const char *misc = "") {
  e->med_errno = errnum;
  e->med_node = strdup(errnum != 0 ? mynode() : "");
  e->med_misc = strdup(misc);
}

// The request's set: a set number and a name that fits a set record.
bool valid(const med_med_t &m) {
  return m.med_setno != 0 && m.med_setname != nullptr && m.med_setname[0] != '\0' &&
         std::strlen(m.med_setname) <= MD_MAX_SETNAME;
}

bool same_name(const med_rec_t &rec, const char *name) {
  return strnlen(rec.med_rec_snm, sizeof rec.med_rec_snm) < sizeof rec.med_rec_snm &&
         std::strcmp(rec.med_rec_snm, name) == 0;
}

// The entry to update: a damaged one starts again empty.
int entry_for_update(set_t setno, medd::Entry &e) {
  int rc = medd::load(medd::dir(), setno, e);
  if (rc < 0) {
    syslog(LOG_WARNING, "rpc.mediatord: set %u: damaged entry (%s) replaced", setno, med_errnum_to_str(rc));
    e = medd::Entry{};
    return 0;
  }
  return rc;
}

int stored(set_t setno, const medd::Entry &e) {
  int rc = medd::store(medd::dir(), setno, e);
  if (rc != 0) syslog(LOG_ERR, "rpc.mediatord: set %u: %s", setno, std::strerror(rc));
  return rc;
}

}  // namespace

extern "C" {

// The null procedure answers anyone: it is how the node's supervisor and
// rpcinfo see that the daemon is up.
bool_t med_null_1_svc(void *, med_err_t *res, struct svc_req *) {
  std::memset(res, 0, sizeof *res);
  answer(res, 0);
  return TRUE;
}

bool_t med_hostname_1_svc(void *, med_hnm_res_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!admitted(rqstp)) return FALSE;
  answer(&res->med_status, 0);
  res->med_hnm = strdup(mynode());
  return TRUE;
}

bool_t med_upd_data_1_svc(med_upd_data_args_t *argp, med_err_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!admitted(rqstp)) return FALSE;
  if (!valid(argp->med)) {
    answer(res, EINVAL, "upd data");
    return TRUE;
  }
  if (argp->med_data.med_dat_sn != argp->med.med_setno) {
    answer(res, MDE_MED_SETNUM_MISMATCH);
    return TRUE;
  }
  medd::Entry e;
  int rc = entry_for_update(argp->med.med_setno, e);
  if (rc == 0) {
    e.have_data = true;
    e.data = argp->med_data;
    rc = stored(argp->med.med_setno, e);
  }
  answer(res, rc);
  return TRUE;
}

bool_t med_get_data_1_svc(med_args_t *argp, med_get_data_res_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!admitted(rqstp)) return FALSE;
  if (!valid(argp->med)) {
    answer(&res->med_status, EINVAL, "get data");
    return TRUE;
  }
  medd::Entry e;
  int rc = medd::load(medd::dir(), argp->med.med_setno, e);
  if (rc == 0 && !e.have_data) rc = MDE_MED_NO_DATA;
  if (rc == 0) res->med_data = e.data;
  answer(&res->med_status, rc);
  return TRUE;
}

bool_t med_upd_rec_1_svc(med_upd_rec_args_t *argp, med_err_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!admitted(rqstp)) return FALSE;
  const med_rec_t &rec = argp->med_rec;
  int rc = 0;
  if (!valid(argp->med))
    rc = EINVAL;
  else if (rec.med_rec_sn != argp->med.med_setno)
    rc = MDE_MED_SETNUM_MISMATCH;
  else if (rec.med_rec_mag != MED_REC_MAGIC)
    rc = MDE_MED_REC_MAGIC;
  else if (rec.med_rec_rev != MED_REC_REV)
    rc = MDE_MED_REC_REVISION;
  else if (meta_med_rec_check(&rec) != 0)
    rc = MDE_MED_REC_CHECKSUM;
  else if (!same_name(rec, argp->med.med_setname))
    rc = MDE_MED_SETNUM_MISMATCH;
  medd::Entry e;
  if (rc == 0) rc = entry_for_update(argp->med.med_setno, e);
  if (rc == 0) {
    e.have_rec = true;
    e.rec = rec;
    rc = stored(argp->med.med_setno, e);
  }
  answer(res, rc, rc == EINVAL ? "upd rec" : "");
  return TRUE;
}

bool_t med_get_rec_1_svc(med_args_t *argp, med_get_rec_res_t *res, struct svc_req *rqstp) {
  std::memset(res, 0, sizeof *res);
  if (!admitted(rqstp)) return FALSE;
  if (!valid(argp->med)) {
    answer(&res->med_status, EINVAL, "get rec");
    return TRUE;
  }
  medd::Entry e;
  int rc = medd::load(medd::dir(), argp->med.med_setno, e);
  if (rc == 0 && (!e.have_rec || !same_name(e.rec, argp->med.med_setname))) rc = MDE_MED_NO_RECORD;
  if (rc == 0) res->med_rec = e.rec;
  answer(&res->med_status, rc);
  res->med.med_setno = argp->med.med_setno;
  res->med.med_setname = strdup(argp->med.med_setname);
  res->med.med_caller = strdup(mynode());
  return TRUE;
}

int med_prog_1_freeresult(SVCXPRT *, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

}  // extern "C"
