// The mediator record: its XDR routine, written by hand because it holds
// fixed name vectors whose routines (dgd_prot.x) refuse a name that does
// not end inside its field, and its checksum.
#include <cstddef>

#include "med_prot.h"
#include "meta_replicas.h"

extern "C" {

bool_t xdr_med_rec_t(XDR *xdrs, med_rec_t *objp) {
  return xdr_u_int(xdrs, &objp->med_rec_mag) && xdr_u_int(xdrs, &objp->med_rec_rev) &&
         xdr_u_int(xdrs, &objp->med_rec_cks) && xdr_u_int(xdrs, &objp->med_rec_fl) &&
         xdr_set_t(xdrs, &objp->med_rec_sn) && xdr_md_set_nm_t(xdrs, objp->med_rec_snm) &&
         xdr_md_node_nm_arr_t(xdrs, objp->med_rec_nodes) && xdr_md_h_arr_t(xdrs, &objp->med_rec_meds) &&
         xdr_med_data_t(xdrs, &objp->med_rec_data) && xdr_int32_t(xdrs, &objp->med_rec_foff);
}

void meta_med_rec_checksum(med_rec_t *rec) {
  rec->med_rec_cks = 0;
  rec->med_rec_cks = crcfunc(0, rec, &rec->med_rec_cks, sizeof *rec, nullptr, 0);
}

int meta_med_rec_check(const med_rec_t *rec) {
  if (rec->med_rec_mag != MED_REC_MAGIC || rec->med_rec_rev != MED_REC_REV) return -1;
  med_rec_t copy = *rec;
  return crcfunc(1, &copy, &copy.med_rec_cks, sizeof copy, nullptr, 0) == 0 ? 0 : -1;
}

}  // extern "C"
