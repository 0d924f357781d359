/* Drive ownership: the records of the ownership daemon's protocol and the
 * client that takes, releases and queries this host's reservations of a
 * set's drives, lists the drives the daemon knows, and reads the runtime
 * parameter file that can turn the reservation requests off. */
#ifndef META_OWN_H
#define META_OWN_H

#include <stdint.h>

#include <rpc/rpc.h>

#include "meta_error.h"
#include "meta_names.h"
#include "meta_sets.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The ownership daemon's answer: 0, or an error number and the name it
 * concerns. */
#define MHD_E_RESERVE_FAILED (-1)  /* no drive could be reserved */
#define MHD_E_OTHER_RESERVED (-2)  /* another host holds a reservation */
typedef struct mhd_error {
  int errnum;
  char *name;
} mhd_error_t;

/* A drive's raw device name. */
typedef char *mhd_drivename_t;

typedef struct mhd_set {
  char *setname;
  struct {
    u_int setdrives_len;
    mhd_drivename_t *setdrives_val;
  } setdrives;
} mhd_set_t;

/* Option bits: the caller's flag, and the daemon's single-threaded mode. */
#define MHD_PARTIAL_SET 0x1U
#define MHD_SERIAL 0x2U
/* Take drives another host holds from it: the take of a set whose owner
 * is gone (crashed, or cut off and so to be fenced). */
#define MHD_PREEMPT 0x4U
typedef u_int mhd_opts_t;

/* What the daemon does when it loses a reservation. */
typedef enum mhd_ff_mode {
  MHD_FF_NONE = 0,
  MHD_FF_DRIVER = 1,
  MHD_FF_DEBUG = 2,
  MHD_FF_HALT = 3,
  MHD_FF_PANIC = 4
} mhd_ff_mode_t;

typedef struct mhd_tkown_args {
  mhd_set_t set;
  mhd_mhiargs_t timeouts;
  mhd_ff_mode_t ff_mode;
  mhd_opts_t options;
} mhd_tkown_args_t;

typedef struct mhd_relown_args {
  mhd_set_t set;
  mhd_opts_t options;
} mhd_relown_args_t;

typedef struct mhd_status_args {
  mhd_set_t set;
  mhd_opts_t options;
} mhd_status_args_t;

typedef struct mhd_drive_status {
  mhd_drivename_t drive;
  int errnum;
} mhd_drive_status_t;

typedef struct mhd_status_res {
  mhd_error_t status;
  struct {
    u_int results_len;
    mhd_drive_status_t *results_val;
  } results;
} mhd_status_res_t;

/* Identity flags of a listed drive; a listing's options ask for them. */
#define MHD_DID_TIME 0x1U
#define MHD_DID_SERIAL 0x2U
#define MHD_DID_CINFO 0x4U
#define MHD_DID_DUPLICATE 0x8U /* a second path to a drive listed already */
typedef u_int mhd_did_flags_t;

typedef struct mhd_list_args {
  char *path; /* root path of the listing; empty: the daemon's default */
  mhd_did_flags_t flags;
} mhd_list_args_t;

typedef struct mhd_cinfo {
  mhd_ctlrtype_t mhc_ctype;
  u_int mhc_controller;
  u_int mhc_target;
  u_quad_t mhc_lun;
} mhd_cinfo_t;

#define MHD_SERIAL_SIZE 40
typedef char mhd_serial_t[MHD_SERIAL_SIZE];

typedef struct mhd_drive_id {
  mhd_did_flags_t did_flags;
  long did_time;
  mhd_serial_t did_serial;
  mhd_cinfo_t did_cinfo;
} mhd_drive_id_t;

typedef struct mhd_drive_info {
  char *dif_name;
  mhd_drive_id_t dif_id;
} mhd_drive_info_t;

typedef struct mhd_drive_info_list {
  u_int mhd_drive_info_list_t_len;
  mhd_drive_info_t *mhd_drive_info_list_t_val;
} mhd_drive_info_list_t;

typedef struct mhd_list_res {
  mhd_error_t status;
  mhd_drive_info_list_t results;
} mhd_list_res_t;

/* One drive's reservation status, as meta_status_own fills it. */
typedef struct md_disk_status_list {
  struct md_disk_status_list *next;
  mddrivename_t *drivenamep; /* borrowed */
  md_error_t status;
} md_disk_status_list_t;

/* The ownership parameters a new set starts with. */
extern mhd_mhiargs_t defmhiargs;

/* Or-ed into the partial_set argument of a take: the drives another host
 * holds are taken from it (MHD_PREEMPT); that host loses them on its next
 * renewal and applies its failfast mode. */
#define MD_OWN_PREEMPT 0x100

/* Every call below clears ep and returns 0, or -1 with ep filled. */
int meta_take_own(const char *sname, mddrivenamelist_t *dnlp, mhd_mhiargs_t *mhiargsp, int partial_set,
                  md_error_t *ep);
int meta_rel_own(const char *sname, mddrivenamelist_t *dnlp, int partial_set, md_error_t *ep);
int tk_own_bydd(mdsetname_t *sp, md_drive_desc *ddlp, mhd_mhiargs_t *mhiargsp, int partial_set,
                md_error_t *ep);
int rel_own_bydd(mdsetname_t *sp, md_drive_desc *ddlp, int partial_set, md_error_t *ep);
/* A drive with a problem gets its error in its record of dslp. */
int meta_status_own(const char *sname, md_disk_status_list_t *dslp, int partial_set, md_error_t *ep);
md_disk_status_list_t *meta_drive_to_disk_status_list(mddrivenamelist_t *dnlp);
void meta_free_disk_status_list(md_disk_status_list_t *dslp);

/* The number of drives the daemon on hostname (none: this node) knows under
 * path (none: MD_DRIVE_ROOT, else the daemon's default), sorted by
 * controller, target, disk and slice; or -1. */
int meta_list_drives(const char *hostname, const char *path, mhd_did_flags_t flags, mhd_drive_info_list_t *listp,
                     md_error_t *ep);
void meta_free_drive_info_list(mhd_drive_info_list_t *listp);
/* Appends the drives the daemon knows that are in no set; their number, or -1. */
int meta_get_drive_names(mdsetname_t *sp, mddrivenamelist_t **dnlpp, int options, md_error_t *ep);
/* Orders two drive names as meta_list_drives sorts them (<0, 0, >0). */
int meta_drive_name_cmp(const char *a, const char *b);

/* 1 when reservation requests are to be sent, 0 when the cluster framework
 * or the runtime parameter file says not. */
int do_owner_ioctls(void);
/* A new copy of key's value in the runtime parameter file, or none. */
char *meta_get_rt_param(const char *key);
/* Files the client reads. */
#define META_RUNTIME_CF "/etc/lvm/runtime.cf"
#define META_DEVPATH_FILE "/etc/lvm/devpath"

/* The daemon's error as ep: MDE_OTHER_HOST_RESERVED, MDE_RESERVE_FAILED or
 * a system error naming the drive; the record is freed and zeroed. */
int mhdstealerror(md_error_t *ep, mhd_error_t *mhep);

/* XDR routines of the records above; wire order in mhd_prot.x. */
bool_t xdr_mhd_error_t(XDR *xdrs, mhd_error_t *objp);
bool_t xdr_mhd_drivename_t(XDR *xdrs, mhd_drivename_t *objp);
bool_t xdr_mhd_set_t(XDR *xdrs, mhd_set_t *objp);
bool_t xdr_mhd_opts_t(XDR *xdrs, mhd_opts_t *objp);
bool_t xdr_mhd_ff_mode_t(XDR *xdrs, mhd_ff_mode_t *objp);
bool_t xdr_mhd_tkown_args_t(XDR *xdrs, mhd_tkown_args_t *objp);
bool_t xdr_mhd_relown_args_t(XDR *xdrs, mhd_relown_args_t *objp);
bool_t xdr_mhd_status_args_t(XDR *xdrs, mhd_status_args_t *objp);
bool_t xdr_mhd_drive_status_t(XDR *xdrs, mhd_drive_status_t *objp);
bool_t xdr_mhd_status_res_t(XDR *xdrs, mhd_status_res_t *objp);
bool_t xdr_mhd_did_flags_t(XDR *xdrs, mhd_did_flags_t *objp);
bool_t xdr_mhd_list_args_t(XDR *xdrs, mhd_list_args_t *objp);
bool_t xdr_mhd_cinfo_t(XDR *xdrs, mhd_cinfo_t *objp);
bool_t xdr_mhd_serial_t(XDR *xdrs, mhd_serial_t objp);
bool_t xdr_mhd_drive_id_t(XDR *xdrs, mhd_drive_id_t *objp);
bool_t xdr_mhd_drive_info_t(XDR *xdrs, mhd_drive_info_t *objp);
bool_t xdr_mhd_drive_info_list_t(XDR *xdrs, mhd_drive_info_list_t *objp);
bool_t xdr_mhd_list_res_t(XDR *xdrs, mhd_list_res_t *objp);

#ifdef __cplusplus
}
#endif

#endif
