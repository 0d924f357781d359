// XDR form of the error record, as it travels in the sibling daemons'
// replies: the class, the class's arm, then host, extra and name.
#include "meta_error.h"
#include "xdr_cstring.h"

namespace {

// Codes go on the wire as XDR enums; decoding goes through a plain enum_t
// so that every 32-bit value read is stored as such.
template <typename E>
bool_t xdr_code(XDR *xdrs, E *objp) {
  enum_t v = static_cast<enum_t>(*objp);
  if (!xdr_enum(xdrs, &v)) return FALSE;
  *objp = static_cast<E>(v);
  return TRUE;
}

// Longest string accepted either way: a peer's length word must not make
// the decoder allocate gigabytes before the data is even there.
constexpr u_int kMaxText = 65535;

// An absent string is sent as the empty one.
bool_t xdr_text(XDR *xdrs, char **sp) { return md_xdr_cstring(xdrs, sp, kMaxText); }

}  // namespace

extern "C" {

bool_t xdr_md_errclass_t(XDR *xdrs, md_errclass_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_void_errno_t(XDR *xdrs, md_void_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_dev_errno_t(XDR *xdrs, md_dev_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_use_errno_t(XDR *xdrs, md_use_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_md_errno_t(XDR *xdrs, md_md_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_comp_errno_t(XDR *xdrs, md_comp_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_hsp_errno_t(XDR *xdrs, md_hsp_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_hs_errno_t(XDR *xdrs, md_hs_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_mddb_errno_t(XDR *xdrs, md_mddb_errno_t *objp) { return xdr_code(xdrs, objp); }
bool_t xdr_md_ds_errno_t(XDR *xdrs, md_ds_errno_t *objp) { return xdr_code(xdrs, objp); }

bool_t xdr_md_void_error_t(XDR *xdrs, md_void_error_t *objp) {
  return xdr_md_void_errno_t(xdrs, &objp->errnum);
}

bool_t xdr_md_sys_error_t(XDR *xdrs, md_sys_error_t *objp) { return xdr_int(xdrs, &objp->errnum); }

bool_t xdr_md_rpc_error_t(XDR *xdrs, md_rpc_error_t *objp) {
  enum_t v = static_cast<enum_t>(objp->errnum);
  if (!xdr_enum(xdrs, &v)) return FALSE;
  // enum clnt_stat holds nothing beyond its enumerators: refuse others.
  if (xdrs->x_op == XDR_DECODE && (v < RPC_SUCCESS || v > RPC_CANTCREATESTREAM)) return FALSE;
  objp->errnum = static_cast<enum clnt_stat>(v);
  return TRUE;
}

bool_t xdr_md_dev_error_t(XDR *xdrs, md_dev_error_t *objp) {
  return xdr_md_dev_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->dev);
}

bool_t xdr_md_use_error_t(XDR *xdrs, md_use_error_t *objp) {
  return xdr_md_use_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->dev) &&
         xdr_text(xdrs, &objp->where);
}

bool_t xdr_md_md_error_t(XDR *xdrs, md_md_error_t *objp) {
  return xdr_md_md_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->mnum);
}

bool_t xdr_md_comp_error_t(XDR *xdrs, md_comp_error_t *objp) {
  return xdr_md_comp_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->comp.mnum) &&
         xdr_u_int(xdrs, &objp->comp.dev);
}

bool_t xdr_md_hsp_error_t(XDR *xdrs, md_hsp_error_t *objp) {
  return xdr_md_hsp_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->hsp);
}

bool_t xdr_md_hs_error_t(XDR *xdrs, md_hs_error_t *objp) {
  return xdr_md_hs_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->hs.hsp) &&
         xdr_u_int(xdrs, &objp->hs.dev);
}

bool_t xdr_md_mddb_error_t(XDR *xdrs, md_mddb_error_t *objp) {
  return xdr_md_mddb_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->mnum) &&
         xdr_u_int(xdrs, &objp->setno) && xdr_u_int(xdrs, &objp->size);
}

bool_t xdr_md_ds_error_t(XDR *xdrs, md_ds_error_t *objp) {
  return xdr_md_ds_errno_t(xdrs, &objp->errnum) && xdr_u_int(xdrs, &objp->setno) &&
         xdr_text(xdrs, &objp->node) && xdr_text(xdrs, &objp->drive);
}

bool_t xdr_md_error_info_t(XDR *xdrs, md_errclass_t errclass, md_error_info_t *objp) {
  switch (errclass) {
    case MDEC_VOID: return xdr_md_void_error_t(xdrs, &objp->void_error);
    case MDEC_SYS: return xdr_md_sys_error_t(xdrs, &objp->sys_error);
    case MDEC_RPC: return xdr_md_rpc_error_t(xdrs, &objp->rpc_error);
    case MDEC_DEV: return xdr_md_dev_error_t(xdrs, &objp->dev_error);
    case MDEC_USE: return xdr_md_use_error_t(xdrs, &objp->use_error);
    case MDEC_MD: return xdr_md_md_error_t(xdrs, &objp->md_error);
    case MDEC_COMP: return xdr_md_comp_error_t(xdrs, &objp->comp_error);
    case MDEC_HSP: return xdr_md_hsp_error_t(xdrs, &objp->hsp_error);
    case MDEC_HS: return xdr_md_hs_error_t(xdrs, &objp->hs_error);
    case MDEC_MDDB: return xdr_md_mddb_error_t(xdrs, &objp->mddb_error);
    case MDEC_DS: return xdr_md_ds_error_t(xdrs, &objp->ds_error);
    default: return FALSE;
  }
}

bool_t xdr_md_error_t(XDR *xdrs, md_error_t *objp) {
  return xdr_md_errclass_t(xdrs, &objp->errclass) &&
         xdr_md_error_info_t(xdrs, objp->errclass, &objp->info) && xdr_text(xdrs, &objp->host) &&
         xdr_text(xdrs, &objp->extra) && xdr_text(xdrs, &objp->name);
}

}  // extern "C"
