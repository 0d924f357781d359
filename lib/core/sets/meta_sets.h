/* Disk sets: the set and drive records, the set descriptor, the set-lock
 * key, and the set daemon client. */
#ifndef META_SETS_H
#define META_SETS_H

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/time.h>

#include <rpc/rpc.h>

#include <metadisk.h>

#include "meta_error.h"
#include "meta_names.h"

#include "meta_replicas.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MD_MAX_SETNAME 50 /* characters of a set name, NUL not counted */
#define MED_MAX_HOSTS 3   /* mediator hosts of a set */
#define MAX_HOST_ADDRS 3  /* names (and addresses) of one mediator host */

typedef char md_node_nm_t[MD_MAX_NODENAME];
typedef char md_set_nm_t[MD_MAX_SETNAME + 1];
typedef md_node_nm_t md_node_nm_arr_t[MD_MAX_SIDES];
typedef md_node_nm_t md_alias_nm_t[MAX_HOST_ADDRS];
/* A controller or driver name of a drive's controller information. */
typedef char md_ctlr_nm_t[MD_CTLR_NAMELEN];
typedef u_int md_alias_ip_t[MAX_HOST_ADDRS];

typedef minor_t unit_t;
typedef u_int minor_or_hsp_t;
typedef u_int replica_flags_t;

/* Time stamps in the records: seconds and microseconds, 32 bits each. */
typedef struct md_timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
} md_timeval32_t;

/* A mediator host: the number of its names in use, and the names. */
typedef struct md_h {
  int32_t a_cnt;
  md_alias_nm_t a_nm;
} md_h_t;

/* The mediator hosts of a set: the number in use, and three slots. */
typedef struct md_h_arr {
  int32_t n_cnt;
  md_h_t n_lst[MED_MAX_HOSTS];
} md_h_arr_t;

/* Ownership delays and time-outs of a set, in milliseconds. */
typedef struct mhd_mhioctkown {
  int32_t reinstate_resv_delay;
  int32_t min_ownership_delay;
  int32_t max_ownership_delay;
} mhd_mhioctkown_t;

typedef struct mhd_mhiargs {
  int32_t mh_ff; /* failfast time */
  mhd_mhioctkown_t mh_tk;
} mhd_mhiargs_t;

/* The set lock key: who holds (or asks for) the lock, on which set, and the
 * key the set daemon handed out (zero until a lock call returns one). */
typedef struct md_setkey {
  char *sk_host;
  set_t sk_setno;
  char *sk_setname;
  md_timeval32_t sk_key;
} md_setkey_t;

/* Set record flags. The state bits are SR_STATE_MASK; the others survive
 * state changes. */
#define SR_STATE_ADDING 0x1U
#define SR_CHECK_PENDING 0x4U
#define SR_CONVERTED 0x8U
#define SR_STATE_OK 0x80000000U
#define SR_STATE_MASK 0x8000000fU

/* Drive record flags. */
#define DR_STATE_ADDING 0x1U
#define DR_STATE_DELETING 0x2U
#define DR_STATE_OK 0x80000000U

/* Drive record. Stored as a 44-byte image in host byte order; in memory the
 * records of a set are chained through dr_next. */
typedef struct md_drive_record {
  u_int dr_revision;
  u_int dr_flags;
  mddb_recid_t dr_selfid;
  md_timeval32_t dr_ctime;
  u_long dr_genid;
  struct md_drive_record *dr_next;
  mddb_recid_t dr_nextrec; /* next drive record of the set, 0 at the end */
  int dr_dbcnt;            /* replicas on the drive */
  int dr_dbsize;           /* blocks of each replica */
  mdkey_t dr_key;          /* the drive's name in the local set's name space */
} md_drive_record;

/* Set record. Stored as a 1212-byte image in host byte order; in memory the
 * cached records are chained through sr_next and own their drive records.
 * A host-name slot is empty when it starts with a NUL; within a cluster the
 * stored slots hold node ids in decimal. */
typedef struct md_set_record {
  u_int sr_revision;
  u_int sr_flags;
  mddb_recid_t sr_selfid;
  struct md_set_record *sr_next;
  set_t sr_setno;
  md_set_nm_t sr_setname;
  md_timeval32_t sr_ctime;
  u_long sr_genid;
  md_node_nm_arr_t sr_nodes;
  md_drive_record *sr_drivechain;
  mddb_recid_t sr_driverec; /* first drive record, 0 if none */
  mhd_mhiargs_t sr_mhiargs;
  md_h_arr_t sr_med;
} md_set_record;

/* Sizes of the stored images; a set record shorter than the full size is of
 * the older revision that ends after sr_driverec. */
#define MD_SET_RECORD_SIZE 1212
#define MD_OLD_SET_RECORD_SIZE 604
#define MD_DRIVE_RECORD_SIZE 44

/* Drive descriptor: one element of a set's drive list. */
typedef struct md_drive_desc {
  md_timeval32_t dd_ctime;
  u_long dd_genid;
  u_int dd_flags;
  struct md_drive_desc *dd_next;
  mddrivename_t *dd_drive; /* borrowed */
  int dd_dbcnt;
  int dd_dbsize;
} md_drive_desc;

/* Set descriptor, built from a set record and cached on its set name record. */
typedef struct md_set_desc {
  md_timeval32_t sd_ctime;
  u_long sd_genid;
  set_t sd_setno;
  u_int sd_flags;
  md_node_nm_arr_t sd_nodes;
  int sd_owned[MD_MAX_SIDES]; /* filled by metaget_setownership only */
  md_h_arr_t sd_med;
  md_drive_desc *sd_drives; /* owned, built on first request */
} md_set_desc;

/* Default ownership time-out parameters of a set. */
#define MD_DEF_MHIARGS {1000, {6000, 6000, 30000}}

/* 1 inside the set daemon, which links this library; 0 everywhere else.
 * Also exported as _md_in_daemon. */
extern int md_in_daemon;

/* Set records and caches. */
struct mddb_userreq *get_db_rec(md_ur_get_cmd_t how, set_t setno, mddb_type_t type,
                                mddb_userrec_t subtype, mddb_recid_t *recidp, md_error_t *ep);
void *get_ur_rec(md_ur_get_cmd_t how, mddb_userrec_t subtype, mddb_recid_t *recidp,
                 md_error_t *ep);
int set_snarf(md_error_t *ep);
void sr_validate(void);
void sr_cache_add(md_set_record *sr);
void sr_cache_del(mddb_recid_t recid);
void dr_cache_add(md_set_record *sr, md_drive_record *dr);
void dr_cache_del(md_set_record *sr, mddb_recid_t recid);
md_set_record *metad_getsetbyname(const char *name, md_error_t *ep);
md_set_record *metad_getsetbynum(set_t setno, md_error_t *ep);
void commitset(md_set_record *sr, int bump_genid, md_error_t *ep);
/* A new, empty user record of the given kind and size in the local replicas
 * (its id in *idp), and the removal of one; 0, or -1 with ep filled. */
int meta_create_user_record(mddb_userrec_t subtype, u_int size, mddb_recid_t *idp, md_error_t *ep);
int meta_delete_user_record(mddb_userrec_t subtype, mddb_recid_t recid, md_error_t *ep);
md_set_record *setdup(const md_set_record *sr);
md_drive_record *drdup(const md_drive_record *dr);
void sr_cache_flush(int names_too);
void sr_cache_flush_setno(set_t setno);
int s_ownset(set_t setno, md_error_t *ep);
/* 0 when this host may change the set: the local set, or a shared set it owns. */
int meta_check_ownership(mdsetname_t *sp, md_error_t *ep);
void s_delset(const char *setname, md_error_t *ep);
void s_delrec(mddb_recid_t recid, md_error_t *ep);
/* The snarf state: 0 not read, 1 being read, 2 read, 3 read and validated. */
int sr_snarf_state(void);
/* 1 when a non-empty host slot names this node, by name or by its node id. */
int sr_has_this_node(const md_node_nm_arr_t nodes);

/* Stored images: pack writes size bytes (MD_SET_RECORD_SIZE or
 * MD_DRIVE_RECORD_SIZE); unpack reads size bytes (a shorter set image leaves
 * the members beyond it zero). The pointer slots are written as zero. */
void sr_to_image(const md_set_record *sr, unsigned char *image);
void sr_from_image(const unsigned char *image, size_t size, md_set_record *sr);
void dr_to_image(const md_drive_record *dr, unsigned char *image);
void dr_from_image(const unsigned char *image, md_drive_record *dr);

/* Set daemon client. Every call takes the host whose daemon it asks and
 * returns 0, or -1 with ep filled. */
int clnt_nullproc(const char *hostname, md_error_t *ep);
int clnt_hostname(const char *hostname, char **ret_hostname, md_error_t *ep);
int clnt_addhosts(const char *hostname, mdsetname_t *sp, int node_c, char **node_v,
                  md_error_t *ep);
int clnt_delhosts(const char *hostname, mdsetname_t *sp, int node_c, char **node_v,
                  md_error_t *ep);
int clnt_createset(const char *hostname, mdsetname_t *sp, md_node_nm_arr_t nodes,
                   md_timeval32_t timestamp, u_long genid, md_error_t *ep);
int clnt_delset(const char *hostname, mdsetname_t *sp, md_error_t *ep);
int clnt_getset(const char *hostname, const char *setname, set_t setno, md_set_record **ret_sr,
                md_error_t *ep);
int clnt_setnumbusy(const char *hostname, set_t setno, int *ret_bool, md_error_t *ep);
int clnt_setnameok(const char *hostname, mdsetname_t *sp, int *ret_bool, md_error_t *ep);
int clnt_ownset(const char *hostname, mdsetname_t *sp, int *ret_bool, md_error_t *ep);
int clnt_adddrvs(const char *hostname, mdsetname_t *sp, md_drive_desc *dd,
                 md_timeval32_t timestamp, u_long genid, md_error_t *ep);
int clnt_deldrvs(const char *hostname, mdsetname_t *sp, md_drive_desc *dd, md_error_t *ep);
int clnt_upd_dr_dbinfo(const char *hostname, mdsetname_t *sp, md_drive_desc *dd,
                       md_error_t *ep);
int clnt_devinfo(const char *hostname, mdsetname_t *sp, mddrivename_t *dp, dev_md_t *ret_dev,
                 int32_t *ret_timestamp, md_error_t *ep);
int clnt_drvused(const char *hostname, mdsetname_t *sp, mddrivename_t *dp, md_error_t *ep);
/* How hostname names the slice with device number dev (path: this host's
 * name of it): a new copy of its block path and driver name, and its minor
 * number; MDE_DS_DRIVE_NOT_COMMON when that host has no such slice. */
int clnt_devname(const char *hostname, mdsetname_t *sp, dev_md_t dev, const char *path, char **ret_devname,
                 char **ret_drvnm, minor_t *ret_mnum, md_error_t *ep);
int clnt_add_drv_sidenms(const char *hostname, const char *this_host, mdsetname_t *sp,
                         md_set_desc *sd, int node_c, char **node_v, md_error_t *ep);
int clnt_del_drv_sidenms(const char *hostname, mdsetname_t *sp, md_error_t *ep);
int clnt_gtimeout(const char *hostname, mdsetname_t *sp, mhd_mhiargs_t *ret_mhiargs,
                  md_error_t *ep);
int clnt_stimeout(const char *hostname, mdsetname_t *sp, mhd_mhiargs_t *mhiargsp,
                  md_error_t *ep);
int clnt_upd_dr_flags(const char *hostname, mdsetname_t *sp, md_drive_desc *dd, u_int new_flags,
                      md_error_t *ep);
int clnt_upd_sr_flags(const char *hostname, mdsetname_t *sp, u_int new_flags, md_error_t *ep);
int clnt_lock_set(const char *hostname, mdsetname_t *sp, md_error_t *ep);
int clnt_unlock_set(const char *hostname, md_setkey_t *cl_sk, md_error_t *ep);
int clnt_updmeds(const char *hostname, mdsetname_t *sp, md_h_arr_t *medp, md_error_t *ep);

/* Client handles, cached per host and reused for 20 seconds. */
CLIENT *metarpcopen(const char *hostname, long time_out, md_error_t *ep);
void metarpcclose(CLIENT *clntp);
/* Destroys a cached handle whose connection can no longer be trusted (a
 * reply that failed to decode is still partly unread); its entry stays,
 * without a handle, and the next open makes a new one. */
void metarpc_drop(CLIENT *clntp);

/* The process's set-lock key. */
md_setkey_t *cl_get_setkey(set_t setno, const char *setname);
void cl_set_setkey(md_setkey_t *cl_sk);

/* Frees a set record that clnt_getset handed out (nothing inside the daemon,
 * where the record belongs to the daemon's cache). */
void free_sr(md_set_record *sr);

/* One entry of the handle cache as metarpc_cache_entries reports it. */
typedef struct metarpc_cache_entry {
  const char *host;       /* borrowed from the cache */
  struct timeval created; /* when its handle was made */
  CLIENT *clntp;          /* or none */
} metarpc_cache_entry_t;
/* Copies up to max entries of the handle cache, in table order, into out;
 * returns the number of entries and, in *slotsp, how many entries the table
 * has room for (0 before it exists; it keeps a NULL slot beyond them). */
int metarpc_cache_entries(metarpc_cache_entry_t *out, int max, int *slotsp);

/* Strings of the protocol: a null string is sent as the empty string, and
 * one holding a NUL byte is refused. */
bool_t md_xdr_string(XDR *xdrs, char **sp, u_int maxsize);

/* Why the protocol's own checks refused the last decode of this thread (a
 * name not terminated inside its field), or null when the stream itself
 * ended or failed; taking it clears it. md_xdr_refuse records a reason. */
void md_xdr_refuse(const char *why);
const char *md_xdr_take_refusal(void);

/* A request's arguments as the server decodes them; on failure what was
 * decoded before it is freed again. */
bool_t md_svc_getargs(SVCXPRT *xprt, xdrproc_t proc, void *argp);

/* XDR routines of the records declared here and in meta_names.h; their wire
 * order is given in dgd_prot.x. */
bool_t xdr_set_t(XDR *xdrs, set_t *objp);
bool_t xdr_side_t(XDR *xdrs, side_t *objp);
bool_t xdr_mdkey_t(XDR *xdrs, mdkey_t *objp);
bool_t xdr_minor_t(XDR *xdrs, minor_t *objp);
bool_t xdr_dev_md_t(XDR *xdrs, dev_md_t *objp);
bool_t xdr_hsp_t(XDR *xdrs, hsp_t *objp);
bool_t xdr_unit_t(XDR *xdrs, unit_t *objp);
bool_t xdr_minor_or_hsp_t(XDR *xdrs, minor_or_hsp_t *objp);
bool_t xdr_replica_flags_t(XDR *xdrs, replica_flags_t *objp);
bool_t xdr_comp_t(XDR *xdrs, comp_t *objp);
bool_t xdr_hs_t(XDR *xdrs, hs_t *objp);
bool_t xdr_mddb_recid_t(XDR *xdrs, mddb_recid_t *objp);
bool_t xdr_md_timeval32_t(XDR *xdrs, md_timeval32_t *objp);
bool_t xdr_timeval(XDR *xdrs, md_timeval32_t *objp);
bool_t xdr_md_node_nm_t(XDR *xdrs, md_node_nm_t objp);
bool_t xdr_md_set_nm_t(XDR *xdrs, md_set_nm_t objp);
bool_t xdr_md_ctlr_nm_t(XDR *xdrs, md_ctlr_nm_t objp);
bool_t xdr_md_node_nm_arr_t(XDR *xdrs, md_node_nm_arr_t objp);
bool_t xdr_md_alias_nm_t(XDR *xdrs, md_alias_nm_t objp);
bool_t xdr_md_alias_ip_t(XDR *xdrs, md_alias_ip_t objp);
bool_t xdr_md_h_t(XDR *xdrs, md_h_t *objp);
bool_t xdr_md_h_arr_t(XDR *xdrs, md_h_arr_t *objp);
bool_t xdr_md_hi_t(XDR *xdrs, md_hi_t *objp);
bool_t xdr_md_hi_arr_t(XDR *xdrs, md_hi_arr_t *objp);
bool_t xdr_mhd_mhioctkown_t(XDR *xdrs, mhd_mhioctkown_t *objp);
bool_t xdr_mhd_mhiargs_t(XDR *xdrs, mhd_mhiargs_t *objp);
bool_t xdr_md_setkey_t(XDR *xdrs, md_setkey_t *objp);
bool_t xdr_md_drive_record(XDR *xdrs, md_drive_record *objp);
bool_t xdr_md_set_record(XDR *xdrs, md_set_record *objp);
bool_t xdr_mdgeom_t(XDR *xdrs, mdgeom_t *objp);
bool_t xdr_mhd_ctlrtype_t(XDR *xdrs, mhd_ctlrtype_t *objp);
bool_t xdr_mdcinfo_t(XDR *xdrs, mdcinfo_t *objp);
bool_t xdr_mdpart_t(XDR *xdrs, mdpart_t *objp);
bool_t xdr_mdvtoc_t(XDR *xdrs, mdvtoc_t *objp);
bool_t xdr_mdnmtype_t(XDR *xdrs, mdnmtype_t *objp);
bool_t xdr_mdname_t(XDR *xdrs, mdname_t *objp);
bool_t xdr_mdnamelist_t(XDR *xdrs, mdnamelist_t *objp);
bool_t xdr_mdsidenames_t(XDR *xdrs, mdsidenames_t *objp);
bool_t xdr_mddrivename_t(XDR *xdrs, mddrivename_t *objp);
bool_t xdr_mddrivenamelist_t(XDR *xdrs, mddrivenamelist_t *objp);
bool_t xdr_mdhspname_t(XDR *xdrs, mdhspname_t *objp);
bool_t xdr_mdhspnamelist_t(XDR *xdrs, mdhspnamelist_t *objp);
bool_t xdr_mdsetname_t(XDR *xdrs, mdsetname_t *objp);
bool_t xdr_mdname_t(XDR *xdrs, mdname_t *objp);
bool_t xdr_mdnamelist_t(XDR *xdrs, mdnamelist_t *objp);
bool_t xdr_mdsidenames_t(XDR *xdrs, mdsidenames_t *objp);
bool_t xdr_mddrivename_t(XDR *xdrs, mddrivename_t *objp);
bool_t xdr_mddrivenamelist_t(XDR *xdrs, mddrivenamelist_t *objp);
bool_t xdr_mdhspname_t(XDR *xdrs, mdhspname_t *objp);
bool_t xdr_mdhspnamelist_t(XDR *xdrs, mdhspnamelist_t *objp);
bool_t xdr_mdsetnamelist_t(XDR *xdrs, mdsetnamelist_t *objp);
bool_t xdr_md_drive_desc(XDR *xdrs, md_drive_desc *objp);
bool_t xdr_md_set_desc(XDR *xdrs, md_set_desc *objp);
bool_t xdr_md_splitname(XDR *xdrs, md_splitname *objp);
bool_t xdr_mddb_type_t(XDR *xdrs, mddb_type_t *objp);
bool_t xdr_mddb_usercmd_t(XDR *xdrs, mddb_usercmd_t *objp);
bool_t xdr_mddb_userrec_t(XDR *xdrs, mddb_userrec_t *objp);
bool_t xdr_md_ur_get_cmd_t(XDR *xdrs, md_ur_get_cmd_t *objp);

/* Drive preparation and checks. Device stamps are seconds, kept in the
 * label's time stamp of slice 0. */
int partitiondrive(mdsetname_t *sp, mddrivename_t *dnp, md_error_t *ep);
int meta_make_sidenmlist(mdsetname_t *sp, mddrivename_t *dnp, md_error_t *ep);
int checkdrive_onnode(mdsetname_t *sp, mddrivename_t *dnp, const char *host, md_error_t *ep);
int getdevstamp(mddrivename_t *dnp, int32_t *stamp, md_error_t *ep);
int setdevstamp(mddrivename_t *dnp, int32_t *stamp, md_error_t *ep);
int meta_getdevs(mdsetname_t *sp, mdname_t *np, mdnamelist_t **nlpp, md_error_t *ep);
int meta_getalldevs(mdsetname_t *sp, mdnamelist_t **nlpp, int with_replicas, md_error_t *ep);
int meta_check_drive_inuse(mdsetname_t *sp, mddrivename_t *dnp, int with_replicas, md_error_t *ep);
/* The process's mount-table stream, rewound; none when it cannot be opened. */
FILE *open_mnttab(void);
int close_mnttab(void);
char *meta_get_mountp(mdsetname_t *sp, mdname_t *np, md_error_t *ep);

/* Set operations. */
/* Answers of own_set. */
#define MD_OWNSET_OTHER 0  /* another host owns the set */
#define MD_OWNSET_ME 1     /* this host owns it */
#define MD_OWNSET_NOBODY 2 /* no host owns it */
/* Match levels of nodehasset. */
#define NHS_N_EQ 0x1        /* a set of that name */
#define NHS_NS_EQ 0x2       /* also the same set number */
#define NHS_NST_EQ 0x4      /* also the same creation time */
#define NHS_NSTG_EQ 0x8     /* also the same generation */
#define NHS_NST_EQ_G_GT 0x10 /* same creation time, the host's generation newer */
/* Replica size of a set's drives when none is known. */
#define MD_DBSIZE_DEFAULT 1034

md_drive_desc *metadrivedesc_append(md_drive_desc **ddpp, mddrivename_t *dnp, int dbcnt, int dbsize,
                                    md_timeval32_t *ctime, u_long genid, u_int flags);
int own_set(mdsetname_t *sp, char **owner, int this_host_only, md_error_t *ep);
int meta_check_ownership_on_host(mdsetname_t *sp, const char *host, md_error_t *ep);
int nodehasset(mdsetname_t *sp, const char *host, u_int flags, md_error_t *ep);
int nodesuniq(mdsetname_t *sp, int count, char **names, md_error_t *ep);
int snarf_set(mdsetname_t *sp, md_error_t *ep);
int halt_set(mdsetname_t *sp, md_error_t *ep);
int setup_db_bydd(mdsetname_t *sp, md_drive_desc *dd, int skip_mediators, md_error_t *ep);
mddrivename_t *metadrivename_withdrkey(mdsetname_t *sp, side_t side, mdkey_t key, int flags, md_error_t *ep);
int meta_get_reserved_names(mdsetname_t *sp, mdnamelist_t **nlpp, int options, md_error_t *ep);
int meta_set_adddrives(mdsetname_t *sp, mddrivenamelist_t *dnlp, md_daddr_t dbsize, md_error_t *ep);
int meta_set_deletedrives(mdsetname_t *sp, mddrivenamelist_t *dnlp, int force, md_error_t *ep);
int meta_set_destroy(mdsetname_t *sp, int lock, md_error_t *ep);
/* Takes node_v's hosts out of a set with drives, on every host or on none. */
int meta_set_deletehosts(mdsetname_t *sp, int node_c, char **node_v, md_error_t *ep);
int meta_set_balance(mdsetname_t *sp, md_error_t *ep);
/* One data tag of a set's replicas, as the driver returns it. */
#define MD_DB_TAG_BYTES 92
typedef struct md_replica_tag {
  struct md_replica_tag *next;
  unsigned char tag[MD_DB_TAG_BYTES];
} md_replica_tag_t;
int meta_set_query(mdsetname_t *sp, md_replica_tag_t **tagsp, md_error_t *ep);
void meta_free_tags(md_replica_tag_t *tags);
void resync_genid(mdsetname_t *sp, md_set_desc *sd, u_long target, int count, char **hosts);

#ifdef __cplusplus
}
#endif

/* Drive ownership and mediators. */
#include "meta_own.h"
#include "meta_med.h"

#endif
