// Server routines of the set daemon protocol as the library sees them.
//
// Every program of this system runs with md_in_daemon 0 and never serves the
// protocol, so each routine here is a placeholder that touches nothing and
// returns true. Each is also reachable, as a weak alias, under the name the
// dispatcher and the in-process short cut call; the set daemon, which links
// this library, defines those names itself and so gets its own routines
// called.
#include "dgd_prot.h"
#include "xdr_cstring.h"

extern "C" {

int md_in_daemon = 0;
extern int _md_in_daemon __attribute__((alias("md_in_daemon")));

#define MDRPC_PLACEHOLDER(proc, argtype, restype)                                    \
  bool_t _##proc##_svc(argtype *, restype *, struct svc_req *) { return TRUE; }    \
  bool_t proc##_svc(argtype *argp, restype *resp, struct svc_req *rqstp)           \
      __attribute__((weak, alias("_" #proc "_svc")));

MDRPC_PLACEHOLDER(mdrpc_nullproc_1, void, md_error_t)
MDRPC_PLACEHOLDER(mdrpc_hostname_1, mdrpc_null_args, mdrpc_hostname_res)
MDRPC_PLACEHOLDER(mdrpc_addhosts_1, mdrpc_host_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_delhosts_1, mdrpc_host_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_createset_1, mdrpc_createset_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_delset_1, mdrpc_sp_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_getset_1, mdrpc_getset_args, mdrpc_getset_res)
MDRPC_PLACEHOLDER(mdrpc_setnumbusy_1, mdrpc_setno_args, mdrpc_bool_res)
MDRPC_PLACEHOLDER(mdrpc_setnameok_1, mdrpc_sp_args, mdrpc_bool_res)
MDRPC_PLACEHOLDER(mdrpc_ownset_1, mdrpc_sp_args, mdrpc_bool_res)
MDRPC_PLACEHOLDER(mdrpc_adddrvs_1, mdrpc_drives_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_deldrvs_1, mdrpc_drives_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_upd_dr_dbinfo_1, mdrpc_drives_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_devinfo_1, mdrpc_devinfo_args, mdrpc_devinfo_res)
MDRPC_PLACEHOLDER(mdrpc_drvused_1, mdrpc_drvused_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_add_drv_sidenms_1, mdrpc_drv_sidenm_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_del_drv_sidenms_1, mdrpc_sp_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_gtimeout_1, mdrpc_sp_args, mdrpc_gtimeout_res)
MDRPC_PLACEHOLDER(mdrpc_stimeout_1, mdrpc_stimeout_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_upd_dr_flags_1, mdrpc_upd_dr_flags_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_upd_sr_flags_1, mdrpc_upd_sr_flags_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_unlock_set_1, mdrpc_null_args, mdrpc_setlock_res)
MDRPC_PLACEHOLDER(mdrpc_lock_set_1, mdrpc_null_args, mdrpc_setlock_res)
MDRPC_PLACEHOLDER(mdrpc_updmeds_1, mdrpc_updmeds_args, mdrpc_generic_res)
MDRPC_PLACEHOLDER(mdrpc_devname_1, mdrpc_devname_args, mdrpc_devname_res)

#undef MDRPC_PLACEHOLDER

// Strings of the protocol: a null string is sent as the empty string, and
// one holding a NUL byte is refused.
bool_t md_xdr_string(XDR *xdrs, char **sp, u_int maxsize) { return md_xdr_cstring(xdrs, sp, maxsize); }

bool_t md_svc_getargs(SVCXPRT *xprt, xdrproc_t proc, void *argp) {
  if ((*xprt->xp_ops->xp_getargs)(xprt, proc, argp)) return TRUE;
  xdr_free(proc, argp);
  return FALSE;
}

// The time stamps of the records under their traditional routine name.
bool_t xdr_timeval(XDR *xdrs, md_timeval32_t *objp) { return xdr_md_timeval32_t(xdrs, objp); }

}  // extern "C"
