/* Metadevices: the in-core unit records every reader returns, the option
 * words of the editing and printing operations, and the operations of every
 * unit type and of hot-spare pools. The driver keeps the configuration; the
 * records here are a cache of what it answered, hung on the drive records
 * of the name cache. */
#ifndef META_UNITS_H
#define META_UNITS_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <rpc/rpc.h>

#include <metadisk.h>

#include "meta_error.h"
#include "meta_names.h"
#include "meta_notify.h"
#include "meta_sets.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Option words ---- */

/* Command options. Bits from 0x80 belong to single types. */
#define CMD_DOIT 0x1U    /* really change the driver; else only check and compute */
#define CMD_FORCE 0x2U   /* skip mount checks; force flag to the driver */
#define CMD_PRINT 0x4U   /* confirmation line on standard output */
#define CMD_RECURSE 0x8U /* also clear the units underneath */
#define CMD_INIT 0x10U   /* a new hot-spare pool is being set up */
#define CMD_UPDATE 0x20U /* only fill computed fields of the in-core record */
#define CMD_NOLOCK 0x40U /* the caller holds the configuration lock */
typedef uint32_t mdcmdopts_t;

/* Print options. */
#define PRT_SHORT 0x1U   /* one configuration line per unit */
#define PRT_SUBDEVS 0x2U /* print a unit that has a parent too */
#define PRT_HEADER 0x4U  /* header line of the long report */
#define PRT_DEBUG 0x8U   /* driver-internal details */
#define PRT_TIMES 0x10U  /* state-change timestamps */
#define PRT_FAST 0x80U   /* resolve names without touching the disks */
typedef uint32_t mdprtopts_t;

/* ---- Scalar types of the records ---- */

typedef md_timeval32_t md_timestamp_t;

/* Component states of stripes (comp_state_t, CS_*) and hot-spare states
 * (hotspare_states_t, HSS_*) are the driver's: metadisk/units.h. */

/* Mirrors. */
typedef enum mm_rd_opt MD_ENUM_BASE { MM_RD_ROUNDROBIN = 0, MM_RD_GEOMETRIC = 1, MM_RD_FIRST = 2 } mm_rd_opt_t;
typedef enum mm_wr_opt MD_ENUM_BASE { MM_WR_PARALLEL = 0, MM_WR_SERIAL = 1 } mm_wr_opt_t;
typedef int16_t mm_pass_num_t;
typedef uint32_t sm_state_t;
typedef uint32_t sm_flags_t;
#define MD_NSUBMIRRORS 4

/* Trans devices. */
typedef uint32_t mt_flags_t;
typedef uint32_t mt_l_error_t;
typedef uint32_t mt_debug_t;

/* RAID. */
typedef enum rcs_state MD_ENUM_BASE {
  RCS_UNUSED = 0x0,
  RCS_INIT = 0x1,
  RCS_OKAY = 0x2,
  RCS_ERRED = 0x4,
  RCS_LAST_ERRED = 0x8,
  RCS_RESYNC = 0x10,
  RCS_INIT_ERRED = 0x20
} rcs_state_t;
typedef uint32_t rcs_flags_t;
typedef enum rus_state MD_ENUM_BASE {
  RUS_UNUSED = 0x0,
  RUS_INIT = 0x1,
  RUS_OKAY = 0x2,
  RUS_ERRED = 0x4,
  RUS_LAST_ERRED = 0x8,
  RUS_DOI = 0x10, /* initialisation failed */
  RUS_REGEN = 0x20
} rus_state_t;
typedef uint32_t md_riflags_t; /* MD_RI_INPROGRESS, MD_RI_INITIALIZE */

/* Soft partitions. */
typedef uint64_t xsp_offset_t;
typedef uint64_t xsp_length_t;
typedef uint32_t xsp_status_t;

/* ---- In-core records ---- */

/* Common header, first member of every unit record. */
typedef struct md_common {
  mdname_t *name; /* borrowed from the name cache */
  md_types_t type;
  md_status_t state;
  md_stackcap_t capabilities;
  md_parent_t parent;       /* MD_NO_PARENT, MD_MULTI_PARENT or a unit number */
  int32_t size;             /* blocks */
  uint32_t user_flags;      /* copied, never interpreted */
} md_common_t;

/* The type-neutral view of any unit. */
typedef struct md_shared {
  md_common_t common;
} md_shared_t;

typedef struct md_comp {
  mdname_t *comp_name;
  mdname_t *hs_name; /* the hot spare standing in, or none */
  comp_state_t state;
  uint32_t last_err_count;
  md_timestamp_t timestamp;
} md_comp_t;

typedef struct md_row {
  int32_t interlace; /* blocks */
  int32_t row_size;  /* blocks; filled only with CMD_UPDATE */
  struct {
    u_int comps_len;
    md_comp_t *comps_val;
  } comps;
} md_row_t;

typedef struct md_stripe {
  md_common_t common;
  mdhspname_t *hsp_name; /* or none */
  struct {
    u_int rows_len;
    md_row_t *rows_val;
  } rows;
} md_stripe_t;

typedef struct md_submirror {
  mdname_t *sub_name; /* none in a free slot */
  sm_state_t state;
  sm_flags_t flags;
  md_timestamp_t timestamp;
} md_submirror_t;

typedef struct md_mirror {
  md_common_t common;
  mm_rd_opt_t read_option;
  mm_wr_opt_t write_option;
  mm_pass_num_t pass_num;
  int percent_done;
  int percent_dirty;
  md_submirror_t submirrors[MD_NSUBMIRRORS];
} md_mirror_t;

typedef struct md_trans {
  md_common_t common;
  mdname_t *master_name;
  mdname_t *log_name; /* none while the log is detached */
  mt_flags_t flags;
  md_timestamp_t timestamp;
  mt_l_error_t log_error;
  md_timestamp_t log_timestamp;
  int32_t log_size; /* blocks */
  mt_debug_t debug;
} md_trans_t;

typedef struct md_raidcol {
  mdname_t *col_name;
  mdname_t *hs_name; /* or none */
  rcs_state_t state;
  rcs_flags_t flags;
  md_timestamp_t timestamp;
} md_raidcol_t;

typedef struct md_raid {
  md_common_t common;
  rus_state_t state;
  md_timestamp_t timestamp;
  int32_t interlace;
  int32_t column_size;
  uint32_t orig_ncol;
  mdhspname_t *hsp_name; /* or none */
  md_riflags_t resync_flags;
  int percent_dirty;
  int percent_done;
  int prewrite_count;
  struct {
    u_int cols_len;
    md_raidcol_t *cols_val;
  } cols;
} md_raid_t;

typedef struct md_sp_ext {
  xsp_offset_t voff;
  xsp_offset_t poff;
  xsp_length_t len;
} md_sp_ext_t;

typedef struct md_sp {
  md_common_t common;
  mdname_t *comp_name;
  xsp_status_t status;
  struct {
    u_int extents_len;
    md_sp_ext_t *extents_val;
  } extents;
} md_sp_t;

typedef struct md_hs {
  mdname_t *hs_name;
  hotspare_states_t state;
  int32_t size; /* blocks */
  md_timestamp_t timestamp;
} md_hs_t;

typedef struct md_hsp {
  mdhspname_t *hsp_name;
  uint32_t refcount;
  struct {
    u_int hotspares_len;
    md_hs_t *hotspares_val;
  } hotspares;
} md_hsp_t;

/* Parameters of the set-parameters operations; a change_ word of 0 leaves
 * its value alone. */
typedef struct ms_params {
  int change_hsp_id;
  hsp_t hsp_id;
} ms_params_t;

typedef struct mr_params {
  int change_hsp_id;
  hsp_t hsp_id;
} mr_params_t;

typedef struct mm_params {
  int change_read_option;
  mm_rd_opt_t read_option;
  int change_write_option;
  mm_wr_opt_t write_option;
  int change_pass_num;
  mm_pass_num_t pass_num;
} mm_params_t;

/* Pool id of "no pool" in driver records. */
#define MD_HSP_NONE ((hsp_t)-1)

/* ---- Wire form ---- */

bool_t xdr_md_status_t(XDR *xdrs, md_status_t *objp);
bool_t xdr_md_parent_t(XDR *xdrs, md_parent_t *objp);
bool_t xdr_md_stackcap_t(XDR *xdrs, md_stackcap_t *objp);
bool_t xdr_md_types_t(XDR *xdrs, md_types_t *objp);
bool_t xdr_comp_state_t(XDR *xdrs, comp_state_t *objp);
bool_t xdr_sm_state_t(XDR *xdrs, sm_state_t *objp);
bool_t xdr_sm_flags_t(XDR *xdrs, sm_flags_t *objp);
bool_t xdr_mm_rd_opt_t(XDR *xdrs, mm_rd_opt_t *objp);
bool_t xdr_mm_wr_opt_t(XDR *xdrs, mm_wr_opt_t *objp);
bool_t xdr_mm_pass_num_t(XDR *xdrs, mm_pass_num_t *objp);
bool_t xdr_mt_flags_t(XDR *xdrs, mt_flags_t *objp);
bool_t xdr_mt_l_error_t(XDR *xdrs, mt_l_error_t *objp);
bool_t xdr_mt_debug_t(XDR *xdrs, mt_debug_t *objp);
bool_t xdr_rcs_state_t(XDR *xdrs, rcs_state_t *objp);
bool_t xdr_rcs_flags_t(XDR *xdrs, rcs_flags_t *objp);
bool_t xdr_rus_state_t(XDR *xdrs, rus_state_t *objp);
bool_t xdr_md_riflags_t(XDR *xdrs, md_riflags_t *objp);
bool_t xdr_hotspare_states_t(XDR *xdrs, hotspare_states_t *objp);
bool_t xdr_xsp_offset_t(XDR *xdrs, xsp_offset_t *objp);
bool_t xdr_xsp_length_t(XDR *xdrs, xsp_length_t *objp);
bool_t xdr_xsp_status_t(XDR *xdrs, xsp_status_t *objp);
bool_t xdr_md_common_t(XDR *xdrs, md_common_t *objp);
bool_t xdr_md_shared_t(XDR *xdrs, md_shared_t *objp);
bool_t xdr_md_comp_t(XDR *xdrs, md_comp_t *objp);
bool_t xdr_md_row_t(XDR *xdrs, md_row_t *objp);
bool_t xdr_md_stripe_t(XDR *xdrs, md_stripe_t *objp);
bool_t xdr_md_submirror_t(XDR *xdrs, md_submirror_t *objp);
bool_t xdr_md_mirror_t(XDR *xdrs, md_mirror_t *objp);
bool_t xdr_mm_params_t(XDR *xdrs, mm_params_t *objp);
bool_t xdr_md_trans_t(XDR *xdrs, md_trans_t *objp);
bool_t xdr_md_raidcol_t(XDR *xdrs, md_raidcol_t *objp);
bool_t xdr_md_raid_t(XDR *xdrs, md_raid_t *objp);
bool_t xdr_mr_params_t(XDR *xdrs, mr_params_t *objp);
bool_t xdr_ms_params_t(XDR *xdrs, ms_params_t *objp);
bool_t xdr_md_sp_ext_t(XDR *xdrs, md_sp_ext_t *objp);
bool_t xdr_md_sp_t(XDR *xdrs, md_sp_t *objp);
bool_t xdr_md_hs_t(XDR *xdrs, md_hs_t *objp);
bool_t xdr_md_hsp_t(XDR *xdrs, md_hsp_t *objp);

/* ---- Readers and the unit cache (unit_readers.cc) ---- */

/* The driver's unit record of np, newly allocated (free it), its un_size
 * checked against the length the driver answered; none on failure. */
void *meta_get_mdunit(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
/* Any metadevice, as its common header. */
md_common_t *meta_get_unit(mdsetname_t *sp, mdname_t *np, md_error_t *ep);

/* Type readers: the cached record, or none. The _common forms take the
 * fast flag for the names inside the record. */
md_stripe_t *meta_get_stripe(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
md_stripe_t *meta_get_stripe_common(mdsetname_t *sp, mdname_t *np, int fast, md_error_t *ep);
md_mirror_t *meta_get_mirror(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
md_mirror_t *meta_get_mirror_common(mdsetname_t *sp, mdname_t *np, int fast, md_error_t *ep);
md_trans_t *meta_get_trans(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
md_trans_t *meta_get_trans_common(mdsetname_t *sp, mdname_t *np, int fast, md_error_t *ep);
md_raid_t *meta_get_raid(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
md_raid_t *meta_get_raid_common(mdsetname_t *sp, mdname_t *np, int fast, md_error_t *ep);
/* Returns none without an error when the cached unit is not a soft partition. */
md_sp_t *meta_get_sp(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
md_sp_t *meta_get_sp_common(mdsetname_t *sp, mdname_t *np, int fast, md_error_t *ep);

/* Steps every type reader shares. meta_unit_begin: the cached unit (*cachedp)
 * or checks the module and reads the driver record (returned; free it).
 * meta_unit_fill_common fills the header from the driver record. */
void *meta_unit_begin(mdsetname_t *sp, mdname_t *np, const char *module, md_md_errno_t wrongtype,
                      md_common_t **cachedp, md_error_t *ep);
void meta_unit_fill_common(md_common_t *cp, mdname_t *np, const void *rec);
/* Stores a finished record in the drive record's cache. */
void meta_unit_cache(mdname_t *np, md_common_t *cp);

/* Name lists: appends the units of the type in the set; count or -1. */
int meta_get_stripe_names(mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options, md_error_t *ep);
int meta_get_mirror_names(mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options, md_error_t *ep);
int meta_get_trans_names(mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options, md_error_t *ep);
int meta_get_raid_names(mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options, md_error_t *ep);
int meta_get_sp_names(mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options, md_error_t *ep);
/* The same walk for any module. */
int meta_get_names(const char *module, mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options,
                   md_error_t *ep);

/* Freeing. */
void meta_free_unit(mddrivename_t *dnp);
void meta_free_stripe(md_stripe_t *stripep);
void meta_free_mirror(md_mirror_t *mirrorp);
void meta_free_trans(md_trans_t *transp);
void meta_free_raid(md_raid_t *raidp);
void meta_free_sp(md_sp_t *spp);

/* Forgets everything cached about the device behind np. */
void meta_invalidate_name(mdname_t *np);

/* ---- Generic operations (unit_generic.cc, unit_helpers.cc) ---- */

/* 1 if the metadevice is open, 0 if not, -1 on error. */
int meta_isopen(mdname_t *np, md_error_t *ep);
/* Asks the driver to clear one unit; the cache is not touched. */
int meta_reset(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_reset_by_name(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_reset_all(mdsetname_t *sp, mdcmdopts_t options, md_error_t *ep);

int meta_print_name(mdsetname_t *sp, mdname_t *np, const char *fname, FILE *fp, mdprtopts_t options,
                    mdnamelist_t **nlpp, md_error_t *ep);
int meta_print_all(mdsetname_t *sp, const char *fname, FILE *fp, mdprtopts_t options, md_error_t *ep);
/* A printable timestamp in a static buffer, "" for none. */
char *meta_print_time(md_timestamp_t *tvp);
/* Prints value with the names of its set bits; names: base byte, then
 * entries of a bit number (from 1) and its name. 0 or -1. */
int meta_prbits(FILE *fp, const char *fmt, unsigned long value, const char *names);

/* Growth: tells the driver the unit's children grew; carries a growth up
 * the stack, stopping below a soft partition. */
int meta_concat_generic(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int meta_concat_parent(mdsetname_t *sp, mdname_t *np, md_error_t *ep);

/* Creates the unit or pool of one configuration line; argv[0] is its name. */
int meta_init_name(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);

/* Argument helpers of the create operations. */
int parse_interlace(const char *uname, const char *str, int32_t *interlacep, md_error_t *ep);
int meta_cook_syntax(md_error_t *ep, md_void_errno_t code, const char *uname, int argc, char *argv[]);

/* Geometry of a driver unit record being built (un: its bytes). */
void meta_setup_geom(void *un, const mdgeom_t *geomp, uint32_t write_reinstruct, uint32_t read_reinstruct,
                     int round_cyl);
uint32_t meta_adjust_geom(void *un, uint32_t write_reinstruct, uint32_t read_reinstruct, int round_cyl);

/* stat(2) of device special files, cached. */
int meta_stat(const char *path, struct stat *statbuf);
void metaflushstatcache(void);

/* ---- Stripes and concatenations (stripe_*.cc) ---- */

int meta_init_stripe(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_check_stripe(mdsetname_t *sp, md_stripe_t *stripep, mdcmdopts_t options, md_error_t *ep);
int meta_create_stripe(mdsetname_t *sp, md_stripe_t *stripep, mdcmdopts_t options, md_error_t *ep);
int meta_stripe_attach(mdsetname_t *sp, mdname_t *np, mdnamelist_t *nlp, int32_t interlace,
                       mdcmdopts_t options, md_error_t *ep);
int meta_stripe_replace(mdsetname_t *sp, mdname_t *np, mdname_t *oldnp, mdname_t *newnp,
                        mdcmdopts_t options, md_error_t *ep);
int meta_stripe_get_params(mdsetname_t *sp, mdname_t *np, ms_params_t *paramsp, md_error_t *ep);
int meta_stripe_set_params(mdsetname_t *sp, mdname_t *np, ms_params_t *paramsp, md_error_t *ep);
/* Re-enables a component after its device was repaired. */
int meta_stripe_enable(mdsetname_t *sp, mdname_t *np, mdname_t *compnp, mdcmdopts_t options, md_error_t *ep);
int meta_stripe_reset(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_find_erred_comp(mdsetname_t *sp, mdname_t *np, mdname_t **compnpp, comp_state_t *compstatep,
                         md_error_t *ep);
int meta_stripe_anycomp_is_err(mdsetname_t *sp, mdnamelist_t *nlp);
int meta_check_instripe(mdsetname_t *sp, mdname_t *np, md_daddr_t slblk, md_daddr_t nblks, md_error_t *ep);
int meta_check_component(mdsetname_t *sp, mdname_t *np, int force, md_error_t *ep);
char *comp_state_to_name(md_comp_t *compp, md_timestamp_t *tvp);
int meta_stripe_print(mdsetname_t *sp, mdname_t *np, const char *fname, FILE *fp, mdprtopts_t options,
                      md_error_t *ep);
int meta_print_stripe_options(mdhspname_t *hspnamep, const char *fname, FILE *fp, md_error_t *ep);
int32_t meta_default_stripe_interlace(void);
int meta_stripe_check_interlace(int32_t interlace, const char *uname, md_error_t *ep);

/* ---- Mirrors (mirror_*.cc) ---- */

/* Option names, "invalid" for a value without one. */
char *rd_opt_to_name(mm_rd_opt_t opt);
char *wr_opt_to_name(mm_wr_opt_t opt);
int name_to_rd_opt(const char *uname, const char *name, mm_rd_opt_t *optp, md_error_t *ep);
int name_to_wr_opt(const char *uname, const char *name, mm_wr_opt_t *optp, md_error_t *ep);
int name_to_pass_num(const char *uname, const char *text, mm_pass_num_t *passp, md_error_t *ep);
/* A submirror's printed state, its time stamp in *tvp when given. */
char *sm_state_to_name(md_submirror_t *smp, md_status_t mirror_status, md_timestamp_t *tvp);
/* Repair advice in *actionp (none when nothing is to be done); -1 when the
 * submirror cannot be read. */
int sm_state_to_action(mdsetname_t *sp, md_submirror_t *smp, md_status_t mirror_status, md_mirror_t *mirrorp,
                       char **actionp, md_error_t *ep);
int meta_init_mirror(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_check_mirror(mdsetname_t *sp, md_mirror_t *mirrorp, mdcmdopts_t options, md_error_t *ep);
int meta_create_mirror(mdsetname_t *sp, md_mirror_t *mirrorp, mdcmdopts_t options, md_error_t *ep);
int meta_check_submirror(mdsetname_t *sp, mdname_t *np, int force, md_error_t *ep);
int meta_mirror_online(mdsetname_t *sp, mdname_t *np, mdname_t *submirnp, mdcmdopts_t options, md_error_t *ep);
int meta_mirror_offline(mdsetname_t *sp, mdname_t *np, mdname_t *submirnp, mdcmdopts_t options, md_error_t *ep);
/* Without a submirror: tells the driver the submirrors grew. */
int meta_mirror_attach(mdsetname_t *sp, mdname_t *np, mdname_t *submirnp, mdcmdopts_t options, md_error_t *ep);
int meta_mirror_detach(mdsetname_t *sp, mdname_t *np, mdname_t *submirnp, mdcmdopts_t options, md_error_t *ep);
int meta_mirror_replace(mdsetname_t *sp, mdname_t *np, mdname_t *oldnp, mdname_t *newnp, mdcmdopts_t options,
                        md_error_t *ep);
int meta_mirror_enable(mdsetname_t *sp, mdname_t *np, mdname_t *compnp, mdcmdopts_t options, md_error_t *ep);
int meta_mirror_get_params(mdsetname_t *sp, mdname_t *np, mm_params_t *paramsp, md_error_t *ep);
int meta_mirror_set_params(mdsetname_t *sp, mdname_t *np, mm_params_t *paramsp, md_error_t *ep);
int meta_mirror_reset(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_mirror_anycomp_is_err(mdsetname_t *sp, mdnamelist_t *nlp);
int meta_check_inmirror(mdsetname_t *sp, mdname_t *np, md_daddr_t slblk, md_daddr_t nblks, md_error_t *ep);
int meta_mirror_print(mdsetname_t *sp, mdname_t *np, const char *fname, FILE *fp, mdprtopts_t options,
                      md_error_t *ep);
int meta_print_mirror_options(mm_rd_opt_t read_option, mm_wr_opt_t write_option, mm_pass_num_t pass_num,
                              const char *fname, FILE *fp, md_error_t *ep);

/* ---- RAID, trans devices, soft partitions: the operations the
 * generic dispatch calls (unit_types.cc). ---- */

int meta_init_raid(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_raid_reset(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_raid_print(mdsetname_t *sp, mdname_t *np, const char *fname, FILE *fp, mdprtopts_t options,
                    md_error_t *ep);
int meta_init_trans(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_trans_reset(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_trans_print(mdsetname_t *sp, mdname_t *np, const char *fname, FILE *fp, mdprtopts_t options,
                     mdnamelist_t **lognlpp, md_error_t *ep);
int meta_logs_print(mdsetname_t *sp, mdnamelist_t *lognlp, const char *fname, FILE *fp,
                    mdprtopts_t options, md_error_t *ep);
int meta_init_sp(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_sp_reset(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, md_error_t *ep);
int meta_sp_print(mdsetname_t *sp, mdname_t *np, const char *fname, FILE *fp, mdprtopts_t options,
                  md_error_t *ep);

/* ---- Trans devices (trans_*.cc) ---- */

/* "    To Fix: Please refer to the log device's status.\n" */
extern const char FIX_MSG[];
/* Printed states; *tvp (when given) gets the state's timestamp. */
const char *mt_flags_to_name(md_trans_t *transp, md_timestamp_t *tvp);
const char *mt_l_error_to_name(md_trans_t *transp, md_timestamp_t *tvp);
/* Advice for the trans, and for an erred log shared by the units of
 * transnlp: newly allocated (Free it), or none. */
char *mt_flags_to_action(md_trans_t *transp);
char *mt_l_error_to_action(mdsetname_t *sp, mdnamelist_t *transnlp, mdname_t *lognp, md_error_t *ep);
int meta_check_trans(mdsetname_t *sp, md_trans_t *transp, mdcmdopts_t options, md_error_t *ep);
int meta_create_trans(mdsetname_t *sp, md_trans_t *transp, mdcmdopts_t options, md_error_t *ep);
int meta_trans_attach(mdsetname_t *sp, mdname_t *np, mdname_t *lognp, mdcmdopts_t options, md_error_t *ep);
/* *delayedp becomes 1 when the driver postponed the detach. */
int meta_trans_detach(mdsetname_t *sp, mdname_t *np, mdcmdopts_t options, int *delayedp, md_error_t *ep);
int meta_trans_replace(mdsetname_t *sp, mdname_t *np, mdname_t *oldnp, mdname_t *newnp, mdcmdopts_t options,
                       md_error_t *ep);
int meta_check_master(mdsetname_t *sp, mdname_t *np, int force, md_error_t *ep);
int meta_check_log(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int meta_check_intrans(mdsetname_t *sp, mdname_t *np, mdcmdopts_t inuse_flags, md_daddr_t slblk, md_daddr_t nblks,
                       md_error_t *ep);
/* ---- RAID devices (raid_*.cc) ---- */

/* Command option of meta_raid_replace: the new device goes unchecked. */
#define MD_RAID_CMD_UNCHECKED 0x80U

char *raid_state_to_name(md_raid_t *raidp, md_timestamp_t *tvp);
char *raid_col_state_to_name(md_raidcol_t *colp, md_timestamp_t *tvp);
/* Repair advice in a static buffer, or none. */
char *raid_state_to_action(md_raid_t *raidp);
int meta_check_raid(mdsetname_t *sp, md_raid_t *raidp, mdcmdopts_t options, md_error_t *ep);
int meta_create_raid(mdsetname_t *sp, md_raid_t *raidp, mdcmdopts_t options, md_error_t *ep);
int meta_raid_attach(mdsetname_t *sp, mdname_t *np, mdnamelist_t *nlp, mdcmdopts_t options, md_error_t *ep);
int meta_raid_replace(mdsetname_t *sp, mdname_t *np, mdname_t *oldnp, mdname_t *newnp, mdcmdopts_t options,
                      md_error_t *ep);
int meta_raid_enable(mdsetname_t *sp, mdname_t *np, mdname_t *compnp, mdcmdopts_t options, md_error_t *ep);
int meta_raid_get_params(mdsetname_t *sp, mdname_t *np, mr_params_t *paramsp, md_error_t *ep);
int meta_raid_set_params(mdsetname_t *sp, mdname_t *np, mr_params_t *paramsp, md_error_t *ep);
int meta_raid_regen_byname(mdsetname_t *sp, mdname_t *np, int regen_type, md_error_t *ep);
int meta_raid_anycomp_is_err(mdsetname_t *sp, mdnamelist_t *nlp);
int meta_check_inraid(mdsetname_t *sp, mdname_t *np, md_daddr_t slblk, md_daddr_t nblks, md_error_t *ep);
int meta_check_column(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
/* Columns of a driver RAID record whose state has a bit of state_mask. */
int meta_raid_state_cnt(const void *unp, uint32_t state_mask);
/* 0 if every column's pre-write header agrees with the driver record unp. */
int meta_raid_valid(md_raid_t *raidp, const void *unp);
int meta_print_raid_options(mdhspname_t *hspnamep, const char *fname, FILE *fp, md_error_t *ep);
int32_t meta_default_raid_interlace(void);
int meta_raid_check_interlace(int32_t interlace, const char *uname, md_error_t *ep);

/* ---- Hot-spare pools (hsp_*.cc) ---- */

int meta_get_hsp_names(mdsetname_t *sp, mdhspnamelist_t **hsplpp, mdprtopts_t options, md_error_t *ep);
md_hsp_t *meta_get_hsp(mdsetname_t *sp, mdhspname_t *hspnp, md_error_t *ep);
md_hsp_t *meta_get_hsp_common(mdsetname_t *sp, mdhspname_t *hspnp, int fast, md_error_t *ep);
int metachkhsp(mdsetname_t *sp, mdhspname_t *hspnp, md_error_t *ep);
void meta_invalidate_hsp(mdhspname_t *hspnp);
void meta_free_hsp(md_hsp_t *hspp);
int meta_hsp_print(mdsetname_t *sp, mdhspname_t *hspnp, const char *fname, FILE *fp, mdprtopts_t options,
                   md_error_t *ep);
char *hs_state_to_name(md_hs_t *hsp, md_timestamp_t *tvp);
int meta_hs_add(mdsetname_t *sp, mdhspname_t *hspnp, mdnamelist_t *hsnlp, mdcmdopts_t options, md_error_t *ep);
int meta_hs_delete(mdsetname_t *sp, mdhspname_t *hspnp, mdnamelist_t *hsnlp, mdcmdopts_t options,
                   md_error_t *ep);
int meta_hs_replace(mdsetname_t *sp, mdhspname_t *hspnp, mdname_t *oldnp, mdname_t *newnp, mdcmdopts_t options,
                    md_error_t *ep);
int meta_hs_enable(mdsetname_t *sp, mdnamelist_t *hsnlp, mdcmdopts_t options, md_error_t *ep);
int meta_hsp_reset(mdsetname_t *sp, mdhspname_t *hspnp, mdcmdopts_t options, md_error_t *ep);
int meta_check_hotspare(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int meta_check_hsp(mdsetname_t *sp, md_hsp_t *hspp, mdcmdopts_t options, md_error_t *ep);
int meta_check_inhsp(mdsetname_t *sp, mdname_t *np, md_daddr_t slblk, md_daddr_t nblks, md_error_t *ep);
int meta_create_hsp(mdsetname_t *sp, md_hsp_t *hspp, mdcmdopts_t options, md_error_t *ep);
int meta_init_hsp(mdsetname_t **spp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_get_hotspare_names(mdsetname_t *sp, mdnamelist_t **nlpp, mdprtopts_t options, md_error_t *ep);

/* ---- In-use and overlap checks (inuse_checks.cc): 0 when the device is
 * free, -1 with ep filled when it is in use or the check failed. ---- */

int meta_check_mounted(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int meta_check_drivemounted(mdsetname_t *sp, mddrivename_t *dnp, md_error_t *ep);
int meta_check_swapped(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int meta_check_driveswapped(mdsetname_t *sp, mddrivename_t *dnp, md_error_t *ep);
/* 1 if the two names are on one physical drive, 0 if not, -1 on error. */
int meta_check_samedrive(mdname_t *np1, mdname_t *np2, md_error_t *ep);
/* -1 if the range of np1 overlaps the range of np2; where names np2's user;
 * a count of -1 runs to the end of the slice. */
int meta_check_overlap(const char *where, mdname_t *np1, md_daddr_t slblk1, md_daddr_t nblks1,
                       mdname_t *np2, md_daddr_t slblk2, md_daddr_t nblks2, md_error_t *ep);
/* Flags: 0x1 a replica on the device is allowed; 0x2 hot spares are not
 * examined; 0x4 for the trans check; 0x8 no slice-7 rule. */
int meta_check_inmeta(mdsetname_t *sp, mdname_t *np, mdcmdopts_t flags, md_daddr_t slblk, md_daddr_t nblks,
                      md_error_t *ep);
int meta_check_inset(mdsetname_t *sp, mdname_t *np, md_error_t *ep);

#ifdef __cplusplus
}
#endif

#endif
