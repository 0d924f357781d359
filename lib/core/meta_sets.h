/* Disk sets: the set and drive records as the state database stores them. */
#ifndef META_SETS_H
#define META_SETS_H

#include <stddef.h>
#include <stdint.h>

#include "meta_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t mddb_recid_t; /* record id in the state database */

#define MD_MAX_SETNAME 50 /* characters of a set name, NUL not counted */
#define MED_MAX_HOSTS 3   /* mediator hosts of a set */
#define MAX_HOST_ADDRS 3  /* names (and addresses) of one mediator host */

typedef char md_node_nm_t[MD_MAX_NODENAME];
typedef char md_set_nm_t[MD_MAX_SETNAME + 1];
typedef md_node_nm_t md_node_nm_arr_t[MD_MAX_SIDES];
typedef md_node_nm_t md_alias_nm_t[MAX_HOST_ADDRS];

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

/* Pointer slots of the stored images: 32 bits wide, never interpreted when
 * read; in-memory chains are kept beside the images. */
typedef uint32_t md_ptr_slot_t;

/* Drive record: a 44-byte image. */
typedef struct md_drive_record {
  uint32_t dr_revision;
  uint32_t dr_flags;
  mddb_recid_t dr_selfid;
  md_timeval32_t dr_ctime;
  uint32_t dr_genid;
  md_ptr_slot_t dr_next;
  mddb_recid_t dr_nextrec; /* next drive record of the set, 0 at the end */
  int32_t dr_dbcnt;        /* replicas on the drive */
  int32_t dr_dbsize;       /* blocks of each replica */
  mdkey_t dr_key;          /* the drive's name in the local set's name space */
} md_drive_record;

/* Set record: a 1212-byte image. A host-name slot is empty when it starts
 * with a NUL; within a cluster it holds the node id in decimal. */
typedef struct md_set_record {
  uint32_t sr_revision;
  uint32_t sr_flags;
  mddb_recid_t sr_selfid;
  md_ptr_slot_t sr_next;
  set_t sr_setno;
  md_set_nm_t sr_setname;
  md_timeval32_t sr_ctime;
  uint32_t sr_genid;
  md_node_nm_arr_t sr_nodes;
  md_ptr_slot_t sr_drivechain;
  mddb_recid_t sr_driverec; /* first drive record, 0 if none */
  mhd_mhiargs_t sr_mhiargs;
  md_h_arr_t sr_med;
} md_set_record;

#define MD_SET_RECORD_SIZE 1212
#define MD_DRIVE_RECORD_SIZE 44

#ifdef __cplusplus
#define MD_SETS_ASSERT static_assert
#else
#define MD_SETS_ASSERT _Static_assert
#endif
MD_SETS_ASSERT(sizeof(md_set_record) == MD_SET_RECORD_SIZE, "set record image size");
MD_SETS_ASSERT(offsetof(md_set_record, sr_nodes) == 84, "set record host slots");
MD_SETS_ASSERT(offsetof(md_set_record, sr_med) == 620, "set record mediator hosts");
MD_SETS_ASSERT(sizeof(md_drive_record) == MD_DRIVE_RECORD_SIZE, "drive record image size");
#undef MD_SETS_ASSERT

#ifdef __cplusplus
}
#endif

#endif
