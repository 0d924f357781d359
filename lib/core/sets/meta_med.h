/* Mediators: the records of the mediator daemon's protocol, its client, the
 * mediator error texts, the address look-up of mediator hosts, and the
 * mediator part of the driver's replica configuration requests. */
#ifndef META_MED_H
#define META_MED_H

#include <stddef.h>
#include <stdint.h>

#include <rpc/rpc.h>

#include <metadisk.h>

#include "meta_error.h"
#include "meta_names.h"
#include "meta_sets.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mediator error numbers, as med_err_t carries them (negative). */
typedef enum md_med_errno {
  MDE_MED_NOERROR = 0,
  MDE_MED_SETNUM_MISMATCH = -1,
  MDE_MED_NO_RECORD = -2,
  MDE_MED_REC_OFFSET = -3,
  MDE_MED_REC_CHECKSUM = -4,
  MDE_MED_REC_REVISION = -5,
  MDE_MED_REC_MAGIC = -6,
  MDE_MED_REC_SIZE = -7,
  MDE_MED_HDR_CHECKSUM = -8,
  MDE_MED_HDR_REVISION = -9,
  MDE_MED_HDR_MAGIC = -10,
  MDE_MED_HDR_SIZE = -11,
  MDE_MED_DELETE_KEY = -12,
  MDE_MED_ADD_KEY = -13,
  MDE_MED_DB_SIZE = -14,
  MDE_MED_DB_NOT_INIT = -15,
  MDE_MED_NO_DATA = -16
} md_med_errno_t;
#define MDE_MED_LAST MDE_MED_NO_DATA

/* A mediator daemon's answer: 0, a mediator error (negative) or a system
 * errno (positive), the node that answered and further text. */
typedef struct med_err {
  int med_errno;
  char *med_node;
  char *med_misc;
} med_err_t;

/* Which set a request is about and who asks. */
typedef struct med_med {
  set_t med_setno;
  char *med_setname;
  char *med_caller;
} med_med_t;

typedef struct med_args {
  med_med_t med;
} med_args_t;

typedef struct med_res {
  med_err_t med_status;
  med_med_t med;
} med_res_t;

/* The mediator data record, passed through unchanged (36 bytes). */
typedef struct med_data {
  u_int med_dat_mag;
  u_int med_dat_rev;
  u_int med_dat_cks;
  u_int med_dat_fl;
  int med_dat_cc; /* the commit count of the replicas it vouches for */
  set_t med_dat_sn;
  md_timeval32_t med_dat_id;
  int med_dat_spare;
} med_data_t;

typedef struct med_get_data_res {
  med_err_t med_status;
  med_data_t med_data;
} med_get_data_res_t;

typedef struct med_upd_data_args {
  med_med_t med;
  med_data_t med_data;
} med_upd_data_args_t;

/* The mediator record of a set (1216 bytes; checksum: crcfunc over the
 * record with med_rec_cks skipped). */
#define MED_REC_MAGIC 0x6d657265U
#define MED_REC_REV 0x10000000U
#define MED_REC_SIZE 1216
typedef struct med_rec {
  u_int med_rec_mag;
  u_int med_rec_rev;
  u_int med_rec_cks;
  u_int med_rec_fl;
  set_t med_rec_sn;
  md_set_nm_t med_rec_snm;
  md_node_nm_arr_t med_rec_nodes;
  md_h_arr_t med_rec_meds;
  med_data_t med_rec_data;
  int32_t med_rec_foff;
} med_rec_t;

typedef struct med_get_rec_res {
  med_err_t med_status;
  med_med_t med;
  med_rec_t med_rec;
} med_get_rec_res_t;

typedef struct med_upd_rec_args {
  u_int med_flags; /* sent as 0 */
  med_med_t med;
  med_rec_t med_rec;
} med_upd_rec_args_t;

typedef struct med_hnm_res {
  med_err_t med_status;
  char *med_hnm;
} med_hnm_res_t;

#ifdef __cplusplus
static_assert(sizeof(med_data_t) == 36, "mediator data size");
static_assert(sizeof(med_rec_t) == MED_REC_SIZE, "mediator record size");
static_assert(offsetof(med_rec_t, med_rec_nodes) == 71, "mediator record host names");
static_assert(offsetof(med_rec_t, med_rec_meds) == 584, "mediator record mediator hosts");
static_assert(offsetof(med_rec_t, med_rec_data) == 1176, "mediator record data");
#endif

/* Mediator daemon client. A host name of none or "" is this node; a
 * mediator host slot is tried from its last name back to its first. Each
 * call clears ep and returns 0, or -1 with ep filled. */
int clnt_med_null(const char *hostname, md_error_t *ep);
int clnt_med_hostname(const char *hostname, char **ret_hostname, md_error_t *ep);
int clnt_med_upd_data(md_h_t *mdh, mdsetname_t *sp, med_data_t *meddp, md_error_t *ep);
int clnt_med_get_data(md_h_t *mdh, mdsetname_t *sp, med_data_t *meddp, md_error_t *ep);
int clnt_med_upd_rec(md_h_t *mdh, mdsetname_t *sp, med_rec_t *medrp, md_error_t *ep);
int clnt_med_get_rec(md_h_t *mdh, mdsetname_t *sp, med_rec_t *medrp, md_error_t *ep);

/* The text of a mediator error number, or none. */
const char *med_errnum_to_str(int errnum);
/* A mediator answer's error as ep (MDE_MED_TEXT with the whole line as its
 * name); the record is freed and zeroed in every case. */
int meddstealerror(md_error_t *ep, med_err_t *medep);

/* Copy counts and names between the two forms of a set's mediator hosts
 * for the driver's number of mediator slots. */
int meta_h2hi(md_h_arr_t *mdhp, md_hi_arr_t *mdhip, md_error_t *ep);
int meta_hi2h(md_hi_arr_t *mdhip, md_h_arr_t *mdhp, md_error_t *ep);
/* Fills the flags and IPv4 addresses (network byte order) of mdhip. */
int meta_med_hnm2ip(md_hi_arr_t *mdhip, md_error_t *ep);
/* The mediator part of a replica configuration request of sp: the driver's
 * translation table set up, the mediator hosts with their addresses, and,
 * unless skip_check, every mediator host asked whether it answers. Nothing
 * for the local set. */
int setup_med_cfg(mdsetname_t *sp, mddb_cfg_req *c, int skip_check, md_error_t *ep);

/* Computes rec's checksum into med_rec_cks. */
void meta_med_rec_checksum(med_rec_t *rec);
/* 0 when rec's magic, revision and checksum hold. */
int meta_med_rec_check(const med_rec_t *rec);

/* XDR routines of the records above; wire order in med_prot.x. */
bool_t xdr_md_med_errno_t(XDR *xdrs, md_med_errno_t *objp);
bool_t xdr_med_err_t(XDR *xdrs, med_err_t *objp);
bool_t xdr_med_med_t(XDR *xdrs, med_med_t *objp);
bool_t xdr_med_args_t(XDR *xdrs, med_args_t *objp);
bool_t xdr_med_res_t(XDR *xdrs, med_res_t *objp);
bool_t xdr_med_data_t(XDR *xdrs, med_data_t *objp);
bool_t xdr_med_get_data_res_t(XDR *xdrs, med_get_data_res_t *objp);
bool_t xdr_med_upd_data_args_t(XDR *xdrs, med_upd_data_args_t *objp);
bool_t xdr_med_rec_t(XDR *xdrs, med_rec_t *objp);
bool_t xdr_med_get_rec_res_t(XDR *xdrs, med_get_rec_res_t *objp);
bool_t xdr_med_upd_rec_args_t(XDR *xdrs, med_upd_rec_args_t *objp);
bool_t xdr_med_hnm_res_t(XDR *xdrs, med_hnm_res_t *objp);

#ifdef __cplusplus
}
#endif

#endif
