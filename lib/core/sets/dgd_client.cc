// Client of the set daemon: one wrapper per procedure, the process's
// set-lock key, and the in-process short cut taken inside the daemon.
//
// Every wrapper clears the caller's error record, fills the argument record
// (with the process's set-lock key where the call carries one), and then
// either calls the daemon's own server routine in-process, when this is the
// daemon and the call is addressed to this node, or makes the RPC through a
// cached handle. The answer's status becomes the caller's error record.
#include <signal.h>
#include <time.h>

#include <cstring>

#include "dgd_prot.h"
#include "meta_base.h"
#include "rpc_connect.h"
#include "rpc_wait.h"
#include "sigpipe_held.h"

namespace {

// Time-outs of a call: long daemon operations (adding drives writes labels
// and replicas on the daemon's host) run to completion; the null procedure
// is a quick liveness probe.
constexpr long kCallSeconds = 86400;
constexpr long kProbeSeconds = 30;

md_setkey_t *my_cl_sk = nullptr;

template <typename T>
void zero(T &v) {
  std::memset(static_cast<void *>(&v), 0, sizeof v);
}

using mdcore::SigpipeHeld;

bool in_process(const char *hostname) { return md_in_daemon && std::strcmp(hostname, mynode()) == 0; }

// 0 when the answer's status, now in ep, is good, else -1. A good answer
// still brings its (empty) texts along: success leaves the caller's record
// clear, owning nothing.
int settle(md_error_t *ep) {
  if (!mdisok(ep)) return -1;
  mdclrerror(ep);
  return 0;
}

template <typename Arg, typename Res>
using stub_fn = enum clnt_stat (*)(Arg *, Res *, CLIENT *);
template <typename Arg, typename Res>
using svc_fn = bool_t (*)(Arg *, Res *, struct svc_req *);

// Records a call that failed. A reply that did not decode is named by what
// refused it, and its handle is dropped: the rest of that reply may still
// be on the connection.
void rpc_failed(CLIENT *clntp, const char *hostname, const char *context, md_error_t *ep) {
  mdrpcerror(ep, clntp, hostname, context);
  const char *why = md_xdr_take_refusal();
  if (ep->info.rpc_error.errnum != RPC_CANTDECODERES) return;
  if (rpcconn_reply_overflowed(clntp)) why = "reply larger than the client accepts";
  if (why != nullptr) {
    Free(ep->name);
    ep->name = Strdup(why);
  }
  metarpc_drop(clntp);
}

// The RPC itself, on a handle from the cache: SIGPIPE held, and the wait
// open to SIGINT and SIGTERM (rpc_wait.h). A failure is recorded in ep, else
// the answer's status (status, inside res) moves there. A wait ended by a
// signal ends the process after reporting the error.
template <typename Arg, typename Res>
void remote_call(const char *hostname, const char *context, CLIENT *clntp, stub_fn<Arg, Res> stub, Arg *argp,
                 Res *resp, md_error_t *status, md_error_t *ep) {
  SigpipeHeld held;
  (void)md_xdr_take_refusal();
  enum clnt_stat st;
  int sig;
  {
    mdcore::RpcWait wait(clntp);
    st = stub(argp, resp, clntp);
    sig = wait.end();
  }
  // A wait cut short fails as a lost connection ("Unable to receive"); the
  // signal's description was printed as it arrived.
  if (st != RPC_SUCCESS)
    rpc_failed(clntp, hostname, context, ep);
  else
    mdstealerror(ep, status);
  metarpcclose(clntp);
  if (sig != 0) mdcore::rpc_interrupted(ep);
}

// One call of the procedure: in-process or over RPC. The answer's status
// (status, inside res) lands in ep; 0, or -1 with ep filled.
template <typename Arg, typename Res>
int call(const char *hostname, const char *context, long seconds, stub_fn<Arg, Res> stub, svc_fn<Arg, Res> svc,
         Arg *argp, Res *resp, md_error_t *status, md_error_t *ep) {
  if (in_process(hostname)) {
    (void)svc(argp, resp, nullptr);
    mdstealerror(ep, status);
  } else {
    CLIENT *clntp = metarpcopen(hostname, seconds, ep);
    if (clntp == nullptr) return -1;
    remote_call(hostname, context, clntp, stub, argp, resp, status, ep);
  }
  return settle(ep);
}

template <typename Res>
void free_result(xdrproc_t proc, Res &res) {
  xdr_free(proc, reinterpret_cast<char *>(&res));
}

// The calls that a host that cannot be reached must not stop: an RPC failure
// of another host is forgiven.
int lenient(const char *hostname, int rval, md_error_t *ep) {
  if (rval != 0 && ep->errclass == MDEC_RPC && std::strcmp(hostname, mynode()) != 0) {
    mdclrerror(ep);
    return 0;
  }
  return rval;
}

md_setkey_t *key_of(mdsetname_t *sp) { return cl_get_setkey(sp->setno, sp->setname); }

// The calls whose answer is only a status.
template <typename Arg>
int generic_call(const char *hostname, const char *context, stub_fn<Arg, mdrpc_generic_res> stub,
                 svc_fn<Arg, mdrpc_generic_res> svc, Arg *argp, md_error_t *ep) {
  mdrpc_generic_res res;
  zero(res);
  int rval = call(hostname, context, kCallSeconds, stub, svc, argp, &res, &res.status, ep);
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_generic_res), res);
  return rval;
}

// The calls whose answer is a yes or no.
template <typename Arg>
int bool_call(const char *hostname, const char *context, stub_fn<Arg, mdrpc_bool_res> stub,
              svc_fn<Arg, mdrpc_bool_res> svc, Arg *argp, int *ret_bool, md_error_t *ep) {
  mdrpc_bool_res res;
  zero(res);
  int rval = call(hostname, context, kCallSeconds, stub, svc, argp, &res, &res.status, ep);
  if (rval == 0 && ret_bool != nullptr) *ret_bool = res.value;
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_bool_res), res);
  return rval;
}

int host_call(const char *hostname, const char *context, stub_fn<mdrpc_host_args, mdrpc_generic_res> stub,
              svc_fn<mdrpc_host_args, mdrpc_generic_res> svc, mdsetname_t *sp, int node_c, char **node_v,
              md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_host_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.hosts.hosts_len = node_c < 0 ? 0 : static_cast<u_int>(node_c);
  args.hosts.hosts_val = node_v;
  return generic_call(hostname, context, stub, svc, &args, ep);
}

int drives_call(const char *hostname, const char *context, stub_fn<mdrpc_drives_args, mdrpc_generic_res> stub,
                svc_fn<mdrpc_drives_args, mdrpc_generic_res> svc, mdsetname_t *sp, md_drive_desc *dd,
                md_timeval32_t timestamp, u_long genid, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_drives_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.drivedescs = dd;
  args.timestamp = timestamp;
  args.genid = genid;
  return generic_call(hostname, context, stub, svc, &args, ep);
}

mdrpc_sp_args sp_args(mdsetname_t *sp) {
  mdrpc_sp_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  return args;
}

}  // namespace

extern "C" {

md_setkey_t *cl_get_setkey(set_t setno, const char *setname) {
  if (my_cl_sk == nullptr) {
    my_cl_sk = static_cast<md_setkey_t *>(Zalloc(sizeof(md_setkey_t)));
    my_cl_sk->sk_host = Strdup(mynode());
  }
  my_cl_sk->sk_setno = setno;
  Free(my_cl_sk->sk_setname);
  my_cl_sk->sk_setname = setname != nullptr ? Strdup(setname) : nullptr;
  return my_cl_sk;
}

void cl_set_setkey(md_setkey_t *cl_sk) {
  if (cl_sk == nullptr) {
    if (my_cl_sk != nullptr) {
      Free(my_cl_sk->sk_host);
      Free(my_cl_sk->sk_setname);
      Free(my_cl_sk);
      my_cl_sk = nullptr;
    }
    return;
  }
  if (my_cl_sk != nullptr) {
    my_cl_sk->sk_key = cl_sk->sk_key;
    return;
  }
  my_cl_sk = static_cast<md_setkey_t *>(Zalloc(sizeof(md_setkey_t)));
  my_cl_sk->sk_host = cl_sk->sk_host != nullptr ? Strdup(cl_sk->sk_host) : nullptr;
  my_cl_sk->sk_setno = cl_sk->sk_setno;
  my_cl_sk->sk_setname = cl_sk->sk_setname != nullptr ? Strdup(cl_sk->sk_setname) : nullptr;
  my_cl_sk->sk_key = cl_sk->sk_key;
}

// Inside the daemon the set record comes from the daemon's own cache.
void short_circuit_getset(mdrpc_getset_args *args, mdrpc_getset_res *res) {
  if (args->setname != nullptr && args->setname[0] != '\0')
    res->sr = metad_getsetbyname(args->setname, &res->status);
  else
    res->sr = metad_getsetbynum(args->setno, &res->status);
}

void free_sr(md_set_record *sr) {
  if (md_in_daemon || sr == nullptr) return;
  mdrpc_getset_res res;
  zero(res);
  res.sr = sr;
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_getset_res), res);
}

int clnt_nullproc(const char *hostname, md_error_t *ep) {
  mdclrerror(ep);
  md_error_t res = mdnullerror;
  int rval = call<void, md_error_t>(hostname, "dgd nullproc", kProbeSeconds, mdrpc_nullproc_1, mdrpc_nullproc_1_svc,
                                    nullptr, &res, &res, ep);
  free_result(reinterpret_cast<xdrproc_t>(xdr_md_error_t), res);
  return rval;
}

int clnt_hostname(const char *hostname, char **ret_hostname, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_null_args args;
  zero(args);
  mdrpc_hostname_res res;
  zero(res);
  int rval = call(hostname, "dgd hostname", kCallSeconds, mdrpc_hostname_1, mdrpc_hostname_1_svc, &args, &res,
                  &res.status, ep);
  if (rval == 0 && ret_hostname != nullptr) *ret_hostname = Strdup(res.hostname != nullptr ? res.hostname : "");
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_hostname_res), res);
  return rval;
}

int clnt_addhosts(const char *hostname, mdsetname_t *sp, int node_c, char **node_v, md_error_t *ep) {
  return host_call(hostname, "dgd add hosts", mdrpc_addhosts_1, mdrpc_addhosts_1_svc, sp, node_c, node_v, ep);
}

int clnt_delhosts(const char *hostname, mdsetname_t *sp, int node_c, char **node_v, md_error_t *ep) {
  return host_call(hostname, "dgd delete hosts", mdrpc_delhosts_1, mdrpc_delhosts_1_svc, sp, node_c, node_v, ep);
}

int clnt_createset(const char *hostname, mdsetname_t *sp, md_node_nm_arr_t nodes, md_timeval32_t timestamp,
                   u_long genid, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_createset_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  std::memcpy(args.nodes, nodes, sizeof args.nodes);
  args.timestamp = timestamp;
  args.genid = genid;
  return generic_call(hostname, "dgd create set", mdrpc_createset_1, mdrpc_createset_1_svc, &args, ep);
}

int clnt_delset(const char *hostname, mdsetname_t *sp, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_sp_args args = sp_args(sp);
  return generic_call(hostname, "dgd delete set", mdrpc_delset_1, mdrpc_delset_1_svc, &args, ep);
}

int clnt_getset(const char *hostname, const char *setname, set_t setno, md_set_record **ret_sr,
                md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_getset_args args;
  zero(args);
  args.setname = const_cast<char *>(setname);
  args.setno = setno;
  mdrpc_getset_res res;
  zero(res);
  int rval;
  if (in_process(hostname)) {
    short_circuit_getset(&args, &res);
    mdstealerror(ep, &res.status);
    rval = settle(ep);
  } else {
    CLIENT *clntp = metarpcopen(hostname, kCallSeconds, ep);
    if (clntp == nullptr) return -1;
    remote_call(hostname, "dgd get set", clntp, mdrpc_getset_1, &args, &res, &res.status, ep);
    rval = settle(ep);
  }
  if (rval == 0 && ret_sr != nullptr) {
    *ret_sr = res.sr;  // released later with free_sr
    return 0;
  }
  if (!md_in_daemon) free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_getset_res), res);
  return rval;
}

int clnt_setnumbusy(const char *hostname, set_t setno, int *ret_bool, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_setno_args args;
  zero(args);
  args.setno = setno;
  return bool_call(hostname, "dgd setnumber busy", mdrpc_setnumbusy_1, mdrpc_setnumbusy_1_svc, &args, ret_bool,
                   ep);
}

int clnt_setnameok(const char *hostname, mdsetname_t *sp, int *ret_bool, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_sp_args args = sp_args(sp);
  return bool_call(hostname, "dgd setname ok", mdrpc_setnameok_1, mdrpc_setnameok_1_svc, &args, ret_bool, ep);
}

int clnt_ownset(const char *hostname, mdsetname_t *sp, int *ret_bool, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_sp_args args = sp_args(sp);
  return bool_call(hostname, "dgd own set", mdrpc_ownset_1, mdrpc_ownset_1_svc, &args, ret_bool, ep);
}

int clnt_adddrvs(const char *hostname, mdsetname_t *sp, md_drive_desc *dd, md_timeval32_t timestamp, u_long genid,
                 md_error_t *ep) {
  return drives_call(hostname, "dgd add drives", mdrpc_adddrvs_1, mdrpc_adddrvs_1_svc, sp, dd, timestamp, genid,
                     ep);
}

int clnt_deldrvs(const char *hostname, mdsetname_t *sp, md_drive_desc *dd, md_error_t *ep) {
  return drives_call(hostname, "dgd delete drives", mdrpc_deldrvs_1, mdrpc_deldrvs_1_svc, sp, dd, {0, 0}, 0, ep);
}

int clnt_upd_dr_dbinfo(const char *hostname, mdsetname_t *sp, md_drive_desc *dd, md_error_t *ep) {
  return drives_call(hostname, "dgd update drive dbinfo", mdrpc_upd_dr_dbinfo_1, mdrpc_upd_dr_dbinfo_1_svc, sp, dd,
                     {0, 0}, 0, ep);
}

int clnt_devinfo(const char *hostname, mdsetname_t *sp, mddrivename_t *dp, dev_md_t *ret_dev, int32_t *ret_timestamp,
                 md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_devinfo_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.drivenamep = dp;
  mdrpc_devinfo_res res;
  zero(res);
  int rval = call(hostname, "dgd device info", kCallSeconds, mdrpc_devinfo_1, mdrpc_devinfo_1_svc, &args, &res,
                  &res.status, ep);
  if (rval == 0) {
    if (ret_dev != nullptr) *ret_dev = res.dev;
    if (ret_timestamp != nullptr) *ret_timestamp = res.vtime;
  }
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_devinfo_res), res);
  return rval;
}

int clnt_drvused(const char *hostname, mdsetname_t *sp, mddrivename_t *dp, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_drvused_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.drivenamep = dp;
  return generic_call(hostname, "dgd drive used", mdrpc_drvused_1, mdrpc_drvused_1_svc, &args, ep);
}

int clnt_devname(const char *hostname, mdsetname_t *sp, dev_md_t dev, const char *path, char **ret_devname,
                 char **ret_drvnm, minor_t *ret_mnum, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_devname_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.dev = dev;
  args.path = const_cast<char *>(path);
  mdrpc_devname_res res;
  zero(res);
  int rval = call(hostname, "dgd device name", kCallSeconds, mdrpc_devname_1, mdrpc_devname_1_svc, &args, &res,
                  &res.status, ep);
  if (rval == 0) {
    if (ret_devname != nullptr) *ret_devname = Strdup(res.devname != nullptr ? res.devname : "");
    if (ret_drvnm != nullptr) *ret_drvnm = Strdup(res.drvnm != nullptr ? res.drvnm : "");
    if (ret_mnum != nullptr) *ret_mnum = res.mnum;
  }
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_devname_res), res);
  return rval;
}

int clnt_add_drv_sidenms(const char *hostname, const char *this_host, mdsetname_t *sp, md_set_desc *sd, int node_c,
                         char **node_v, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_drv_sidenm_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.hostname = const_cast<char *>(this_host);
  args.sp = sp;
  args.sd = sd;
  args.node_v.node_v_len = node_c < 0 ? 0 : static_cast<u_int>(node_c);
  args.node_v.node_v_val = node_v;
  return generic_call(hostname, "dgd add drive sidenames", mdrpc_add_drv_sidenms_1, mdrpc_add_drv_sidenms_1_svc,
                      &args, ep);
}

int clnt_del_drv_sidenms(const char *hostname, mdsetname_t *sp, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_sp_args args = sp_args(sp);
  mdrpc_generic_res res;
  zero(res);
  int rval;
  if (in_process(hostname)) {
    (void)mdrpc_del_drv_sidenms_1_svc(&args, &res, nullptr);
    mdstealerror(ep, &res.status);
  } else {
    CLIENT *clntp = metarpcopen(hostname, kCallSeconds, ep);
    if (clntp == nullptr) return -1;
    // The daemon works from the set's hosts; a set without a descriptor
    // still has its side names removed.
    if (metaget_setdesc(sp, ep) == nullptr && !mdisok(ep)) {
      metarpcclose(clntp);
      return -1;
    }
    remote_call(hostname, "dgd delete drive sidenames", clntp, mdrpc_del_drv_sidenms_1, &args, &res, &res.status, ep);
  }
  rval = settle(ep);
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_generic_res), res);
  return rval;
}

int clnt_gtimeout(const char *hostname, mdsetname_t *sp, mhd_mhiargs_t *ret_mhiargs, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_sp_args args = sp_args(sp);
  mdrpc_gtimeout_res res;
  zero(res);
  int rval = call(hostname, "dgd get timeout", kCallSeconds, mdrpc_gtimeout_1, mdrpc_gtimeout_1_svc, &args, &res,
                  &res.status, ep);
  if (rval == 0 && ret_mhiargs != nullptr && res.mhiargsp != nullptr) *ret_mhiargs = *res.mhiargsp;
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_gtimeout_res), res);
  return rval;
}

int clnt_stimeout(const char *hostname, mdsetname_t *sp, mhd_mhiargs_t *mhiargsp, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_stimeout_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.mhiargsp = mhiargsp;
  return generic_call(hostname, "dgd set timeout", mdrpc_stimeout_1, mdrpc_stimeout_1_svc, &args, ep);
}

int clnt_upd_dr_flags(const char *hostname, mdsetname_t *sp, md_drive_desc *dd, u_int new_flags, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_upd_dr_flags_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.drivedescs = dd;
  args.new_flags = new_flags;
  int rval = generic_call(hostname, "dgd update drive flags", mdrpc_upd_dr_flags_1, mdrpc_upd_dr_flags_1_svc, &args,
                          ep);
  return lenient(hostname, rval, ep);
}

int clnt_upd_sr_flags(const char *hostname, mdsetname_t *sp, u_int new_flags, md_error_t *ep) {
  mdclrerror(ep);
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  // The state bits are replaced; every other flag stays as it is.
  sd->sd_flags &= ~SR_STATE_MASK;
  mdrpc_upd_sr_flags_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.new_flags = new_flags | sd->sd_flags;
  int rval = generic_call(hostname, "dgd update set flags", mdrpc_upd_sr_flags_1, mdrpc_upd_sr_flags_1_svc, &args,
                          ep);
  return lenient(hostname, rval, ep);
}

int clnt_lock_set(const char *hostname, mdsetname_t *sp, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_null_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  mdrpc_setlock_res res;
  zero(res);
  int rval = call(hostname, "dgd lock set", kCallSeconds, mdrpc_lock_set_1, mdrpc_lock_set_1_svc, &args, &res,
                  &res.status, ep);
  if (rval == 0 && res.cl_sk != nullptr) cl_set_setkey(res.cl_sk);
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_setlock_res), res);
  return lenient(hostname, rval, ep);
}

int clnt_unlock_set(const char *hostname, md_setkey_t *cl_sk, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_null_args args;
  zero(args);
  args.cl_sk = cl_sk;
  mdrpc_setlock_res res;
  zero(res);
  int rval = call(hostname, "dgd unlock set", kCallSeconds, mdrpc_unlock_set_1, mdrpc_unlock_set_1_svc, &args, &res,
                  &res.status, ep);
  free_result(reinterpret_cast<xdrproc_t>(xdr_mdrpc_setlock_res), res);
  return lenient(hostname, rval, ep);
}

int clnt_updmeds(const char *hostname, mdsetname_t *sp, md_h_arr_t *medp, md_error_t *ep) {
  mdclrerror(ep);
  mdrpc_updmeds_args args;
  zero(args);
  args.cl_sk = key_of(sp);
  args.sp = sp;
  args.meds = *medp;
  return generic_call(hostname, "dgd update mediators", mdrpc_updmeds_1, mdrpc_updmeds_1_svc, &args, ep);
}

}  // extern "C"
