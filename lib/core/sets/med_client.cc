// Client of the mediator daemons: one handle per call, opened on a host
// name or on a mediator host slot (its aliases from the last to the first).
#include <cstring>

#include "med_prot.h"
#include "meta_base.h"
#include "sibling_rpc.h"

using mdcore::zero;

namespace {

const mdcore::SiblingProg kMedd = {MED_PROG, MED_VERS, 10, 10, MED_MAX_REPLY,
                                   "medd med_clnt_create_timed", "medd med_clnt_control", true};

struct Handle {
  CLIENT *clntp = nullptr;
  const char *host = nullptr;  // borrowed from the caller's slot or name
  Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { mdcore::sibling_close(clntp); }
};

bool open_host(Handle &h, const char *host, md_error_t *ep) {
  h.host = host != nullptr && host[0] != '\0' ? host : mynode();
  h.clntp = mdcore::sibling_open(kMedd, h.host, ep);
  return h.clntp != nullptr;
}

// An alias that cannot be reached gives way to the one before it; only the
// first alias's failure, or an error other than an RPC one, is the result.
bool open_slot(Handle &h, md_h_t *mdh, md_error_t *ep) {
  int n = mdh->a_cnt < 0 ? 0 : (mdh->a_cnt > MAX_HOST_ADDRS ? MAX_HOST_ADDRS : mdh->a_cnt);
  if (n == 0) {
    rpc_createerr.cf_stat = RPC_CANTSEND;
    mdrpccreateerror(ep, mdh->a_nm[0], "medd open wrap");
    return false;
  }
  for (int i = n - 1; i >= 0; --i) {
    mdclrerror(ep);
    if (open_host(h, mdh->a_nm[i], ep)) return true;
    if (i == 0 || ep->errclass != MDEC_RPC) return false;
  }
  return false;
}

med_med_t med_of(mdsetname_t *sp) {
  med_med_t m;
  zero(m);
  m.med_setno = sp->setno;
  m.med_setname = sp->setname;
  m.med_caller = mynode();
  return m;
}

// The call on an open handle, the answer's error converted (status is
// inside res); the out value is taken only on success. 0 or -1.
template <typename Arg, typename Res, typename Take>
int call(Handle &h, const char *context, enum clnt_stat (*stub)(Arg *, Res *, CLIENT *), Arg *argp, Res *resp,
         med_err_t *status, bool_t (*xdr_res)(XDR *, Res *), Take take, md_error_t *ep) {
  zero(*resp);
  int rval = mdcore::sibling_call(h.clntp, h.host, context, stub, argp, resp, ep);
  if (rval == 0) rval = meddstealerror(ep, status);
  if (rval == 0) take(*resp);
  // What a reply that failed part-way decoded goes too.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_res), reinterpret_cast<char *>(resp));
  return rval;
}

// A call to a mediator host slot.
template <typename Arg, typename Res, typename Take>
int slot_call(md_h_t *mdh, const char *context, enum clnt_stat (*stub)(Arg *, Res *, CLIENT *), Arg *argp,
              Res *resp, med_err_t *status, bool_t (*xdr_res)(XDR *, Res *), Take take, md_error_t *ep) {
  mdclrerror(ep);
  Handle h;
  if (!open_slot(h, mdh, ep)) return -1;
  return call(h, context, stub, argp, resp, status, xdr_res, take, ep);
}

}  // namespace

extern "C" {

int clnt_med_null(const char *hostname, md_error_t *ep) {
  mdclrerror(ep);
  Handle h;
  if (!open_host(h, hostname, ep)) return -1;
  med_err_t res;
  return call<void, med_err_t>(h, "medd nullproc", med_null_1, nullptr, &res, &res, xdr_med_err_t,
                               [](med_err_t &) {}, ep);
}

int clnt_med_hostname(const char *hostname, char **ret_hostname, md_error_t *ep) {
  mdclrerror(ep);
  Handle h;
  if (!open_host(h, hostname, ep)) return -1;
  med_hnm_res_t res;
  return call<void, med_hnm_res_t>(h, "medd hostname", med_hostname_1, nullptr, &res, &res.med_status,
                                   xdr_med_hnm_res_t,
                                   [ret_hostname](med_hnm_res_t &r) {
                                     if (ret_hostname != nullptr)
                                       *ret_hostname = Strdup(r.med_hnm != nullptr ? r.med_hnm : "");
                                   },
                                   ep);
}

int clnt_med_upd_data(md_h_t *mdh, mdsetname_t *sp, med_data_t *meddp, md_error_t *ep) {
  med_upd_data_args_t args;
  zero(args);
  args.med = med_of(sp);
  args.med_data = *meddp;
  med_err_t res;
  return slot_call(mdh, "medd upd data", med_upd_data_1, &args, &res, &res, xdr_med_err_t, [](med_err_t &) {}, ep);
}

int clnt_med_get_data(md_h_t *mdh, mdsetname_t *sp, med_data_t *meddp, md_error_t *ep) {
  med_args_t args;
  zero(args);
  args.med = med_of(sp);
  med_get_data_res_t res;
  return slot_call(mdh, "medd get data", med_get_data_1, &args, &res, &res.med_status, xdr_med_get_data_res_t,
                   [meddp](med_get_data_res_t &r) {
                     if (meddp != nullptr) *meddp = r.med_data;
                   },
                   ep);
}

int clnt_med_upd_rec(md_h_t *mdh, mdsetname_t *sp, med_rec_t *medrp, md_error_t *ep) {
  med_upd_rec_args_t args;
  zero(args);
  args.med_flags = 0;
  args.med = med_of(sp);
  args.med_rec = *medrp;
  med_err_t res;
  return slot_call(mdh, "medd udp record", med_upd_rec_1, &args, &res, &res, xdr_med_err_t, [](med_err_t &) {}, ep);
}

int clnt_med_get_rec(md_h_t *mdh, mdsetname_t *sp, med_rec_t *medrp, md_error_t *ep) {
  med_args_t args;
  zero(args);
  args.med = med_of(sp);
  med_get_rec_res_t res;
  return slot_call(mdh, "medd get record", med_get_rec_1, &args, &res, &res.med_status, xdr_med_get_rec_res_t,
                   [medrp](med_get_rec_res_t &r) {
                     if (medrp != nullptr) *medrp = r.med_rec;
                   },
                   ep);
}

}  // extern "C"
